// The platform's endpoints behind the tools: method, path and the record each reply's "data"
// must fit. One row per service method; the tool catalogue names which tool calls which.
#pragma once

#include <string_view>

#include "model/records.h"
#include "model/shape.h"

namespace tarnwell::openapi {

// One row of the table. The views refer to string literals and `data` points to an object with
// static storage, so a row can be copied freely and stays valid for the whole run.
struct Endpoint {
  // Compared exactly with "POST" when the request is built; any other spelling, "post" included,
  // would send the arguments as a query.
  std::string_view method;
  // Joined onto the service's host. It carries no query of its own, because a request other than
  // "POST" gets its "?" appended after the path.
  std::string_view path;
  // Describes the envelope's "data" member only, not the envelope around it. A null shape would
  // mean no expected record, but each row here names one.
  const model::Shape* data;
};

// Account and utilities.
inline constexpr Endpoint kGetUserInfo{"GET", "/open/v1/user_info", &model::kGetUserInfoData};
// Called without arguments, a "GET" row still ends in a bare "?", here "/open/v1/user_duration?".
inline constexpr Endpoint kGetUserDuration{"GET", "/open/v1/user_duration",
                                           &model::kGetUserDurationData};
inline constexpr Endpoint kGetFontList{"GET", "/open/v1/font_list", &model::kFontList};

// Speech synthesis.
inline constexpr Endpoint kCreateAudioTask{"POST", "/open/v1/create_audio_task",
                                           &model::kCreateAudioTaskData};
// Reads a state but is a "POST", so its arguments travel in the JSON body.
inline constexpr Endpoint kGetAudioTaskState{"POST", "/open/v1/audio_task_state",
                                             &model::kGetAudioTaskStateResp};

// Custom voices.
inline constexpr Endpoint kListCommonAudioMan{"GET", "/open/v1/list_common_audio",
                                              &model::kListCommonAudioManData};
// Checked against the shared kText shape instead of a record of its own. The other create and
// delete rows for voices, persons, videos and files that name kText depend on it too, so a change
// to that shape reaches them all.
inline constexpr Endpoint kCreateCustomisedAudioMan{"POST", "/open/v1/create_customised_audio",
                                                    &model::kText};
inline constexpr Endpoint kDeleteCustomisedAudioMan{"POST", "/open/v1/delete_customised_audio",
                                                    &model::kText};
inline constexpr Endpoint kGetCustomisedAudioMan{"GET", "/open/v1/customised_audio",
                                                 &model::kCustomisedAudioManData};
// As a "POST" it sends empty text arguments in the body as they are, whereas a "GET" row drops
// them from its query.
inline constexpr Endpoint kListCustomisedAudioMan{"POST", "/open/v1/list_customised_audio",
                                                  &model::kCustomisedAudioManListData};

// Digital persons.
inline constexpr Endpoint kListCommonDigitalPerson{"GET", "/open/v1/list_common_dp",
                                                   &model::kListCommonDigitalPersonData};
inline constexpr Endpoint kCreateCustomisedPerson{"POST", "/open/v1/create_customised_person",
                                                  &model::kText};
inline constexpr Endpoint kDeleteCustomisedPerson{"POST", "/open/v1/delete_customised_person",
                                                  &model::kText};
inline constexpr Endpoint kGetCustomisedPerson{"GET", "/open/v1/customised_person",
                                               &model::kCustomisedPersonItemData};
inline constexpr Endpoint kListCustomisedPerson{"POST", "/open/v1/list_customised_person",
                                                &model::kListCustomisedPersonData};

// Video synthesis.
inline constexpr Endpoint kCreateVideo{"POST", "/open/v1/create_video", &model::kText};
inline constexpr Endpoint kDeleteVideo{"POST", "/open/v1/delete_video", &model::kText};
// Arguments go into the query: an object {"id": "7"} would give "/open/v1/video?id=7".
inline constexpr Endpoint kGetVideo{"GET", "/open/v1/video", &model::kVideoData};
inline constexpr Endpoint kVideoList{"POST", "/open/v1/video_list", &model::kVideoListData};

// Files.
inline constexpr Endpoint kCreateUploadUrl{"GET", "/open/v1/common/create_upload_url",
                                           &model::kCreateUploadUrlData};
inline constexpr Endpoint kGetFileList{"POST", "/open/v1/common/file_list", &model::kFileListData};
inline constexpr Endpoint kDeleteFile{"POST", "/open/v1/common/delete_file", &model::kText};

}  // namespace tarnwell::openapi
