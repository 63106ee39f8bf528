// The records that a reply's "data" member must fit, one constant per record, named after it.
// Integer fields are 32-bit unless noted; every member is optional and null is always accepted.
#pragma once

#include "model/shape.h"

namespace tarnwell::model {

// Keys of the fields the server reads itself, shared by the records that declare them and the
// code that reads them from a checked value.
inline constexpr std::string_view kAccessTokenKey = "access_token";  // the token record
inline constexpr std::string_view kExpireInKey = "expire_in";
inline constexpr std::string_view kStatusKey = "status";  // the states of jobs
inline constexpr std::string_view kProgressKey = "progress";
inline constexpr std::string_view kVideoUrlKey = "video_url";  // a video; its "msg" is kMsgKey
inline constexpr std::string_view kFullKey = "full";           // a speech task
inline constexpr std::string_view kErrMsgKey = "errMsg";
inline constexpr std::string_view kErrReasonKey = "errReason";
inline constexpr std::string_view kUrlKey = "url";  // a speech task's audio
inline constexpr std::string_view kPersonErrReasonKey = "err_reason";  // a presenter training
inline constexpr std::string_view kVoiceErrMsgKey = "err_msg";         // a voice training
inline constexpr std::string_view kSignUrlKey = "sign_url";  // an upload address
inline constexpr std::string_view kFullPathKey = "full_path";
inline constexpr std::string_view kMimeTypeKey = "mime_type";
inline constexpr std::string_view kFileIdKey = "file_id";

// The reply envelope around every "data": "code" (0 = success) and "msg".
extern const Shape kBaseResp;

// Paging record of the list replies: "page", "size" 32-bit; "total_count", "total_page" 64-bit.
extern const Shape kPageInfo;

// Account.
extern const Shape kGetAccessTokenData;  // "expire_in" is 64-bit
extern const Shape kGetUserInfoData;
extern const Shape kGetUserDurationData;
extern const Shape kFontListData;
extern const Shape kFontList;  // the font list's "data": a bare list of kFontListData

// Speech synthesis.
extern const Shape kCreateAudioTaskData;
extern const Shape kGetAudioTaskStateResp;  // despite its name, the record of "data"
extern const Shape kAudioInfoRspItemV2;
extern const Shape kSubtitlesRsp;
extern const Shape kKeywords;

// Voices.
extern const Shape kCommonAudioManRspData;
extern const Shape kListCommonAudioManData;
extern const Shape kCustomisedAudioManData;
extern const Shape kCustomisedAudioManListData;

// Digital persons.
extern const Shape kCommonDigitalPersonFigureData;
extern const Shape kCommonDigitalPersonItemData;
extern const Shape kCommonDigitalPersonPageInfo;  // the keys of kPageInfo, all four 32-bit
extern const Shape kListCommonDigitalPersonData;
extern const Shape kCustomisedPersonItemData;  // "create_time" is 32-bit here
extern const Shape kDpOpenCustomisedPersonItemRspData;
extern const Shape kListCustomisedPersonData;

// Videos.
extern const Shape kVideoData;  // "create_time" is 64-bit here
extern const Shape kVideoListInfo;
// Its two fields carry no key of their own and match by the names "List" and "PageInfo", so
// "list" fills List, any spelling of "pageinfo" fills PageInfo, and "page_info" is skipped.
extern const Shape kVideoListData;

// Files.
extern const Shape kCreateUploadUrlData;
extern const Shape kFileItemRspData;  // "bytes" and "create_time" are 64-bit
extern const Shape kFileListData;

}  // namespace tarnwell::model
