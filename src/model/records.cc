/*
 * Describes the records of a reply as constant tables, which the checker walks beside the reply
 * and the schema builder turns into JSON Schemas, so an edit here moves both. A field table pairs
 * keys with the shapes of their values, and shapes link to one another by address. All of it is
 * constant-initialized, so start-up order does not matter. The links must form no cycle, because
 * HoldsAddresses and RecordSchema follow them to the end. Keys must stay distinct within a table,
 * since the checker takes an exact match as the only one.
 */
#include "model/records.h"

namespace tarnwell::model {
namespace {

// The shape keeps a span over `fields`, not a copy, so the table must live as long as the shape;
// the arrays below have static storage.
constexpr Shape Record(std::string_view name, std::span<const Field> fields) {
  return {.name = name, .kind = Kind::kRecord, .fields = fields};
}

// Takes the address of `element` without reading it, which lets a list point to a record defined
// further down. The element needs static storage, or constinit rejects the list.
constexpr Shape ListOf(std::string_view name, const Shape& element) {
  return {.name = name, .kind = Kind::kList, .element = &element};
}

// Lists that appear only as fields; their names never reach an error text.
constinit const Shape kTextList = ListOf("[]string", kText);
// HoldsAddresses looks through a list to its element, so the list needs no address mark. An
// address collected from it carries the key of the field that holds the list, here "audio_urls".
constinit const Shape kUrlList = ListOf("[]string", kUrl);
constinit const Shape kAudioInfoList = ListOf("[]AudioInfoRspItemV2", kAudioInfoRspItemV2);
constinit const Shape kSubtitlesList = ListOf("[]SubtitlesRsp", kSubtitlesRsp);
constinit const Shape kKeywordsList = ListOf("[]Keywords", kKeywords);
constinit const Shape kCommonAudioManList =
    ListOf("[]CommonAudioManRspData", kCommonAudioManRspData);
constinit const Shape kCustomisedAudioManList =
    ListOf("[]CustomisedAudioManData", kCustomisedAudioManData);
constinit const Shape kFigureList =
    ListOf("[]CommonDigitalPersonFigureData", kCommonDigitalPersonFigureData);
constinit const Shape kCommonDigitalPersonList =
    ListOf("[]CommonDigitalPersonItemData", kCommonDigitalPersonItemData);
constinit const Shape kCustomisedPersonList =
    ListOf("[]DpOpenCustomisedPersonItemRspData", kDpOpenCustomisedPersonItemRspData);
constinit const Shape kVideoList = ListOf("[]VideoListInfo", kVideoListInfo);
constinit const Shape kFileItemList = ListOf("[]FileItemRspData", kFileItemRspData);

// "data" has no entry because the checker picks that root member out itself and checks it against
// the shape its caller passes.
constexpr Field kBaseRespFields[] = {
    {kCodeKey, &kInt32},
    {kMsgKey, &kText},
};

constexpr Field kPageInfoFields[] = {
    {"page", &kInt32},
    {"size", &kInt32},
    {"total_count", &kInt64},
    {"total_page", &kInt64},
};

constexpr Field kGetAccessTokenDataFields[] = {
    {kAccessTokenKey, &kText},
    {kExpireInKey, &kInt64},
};

constexpr Field kGetUserInfoDataFields[] = {
    {"name", &kText},
    {"id", &kText},
    {"custom_person_nums", &kInt32},
    {"custom_person_limit", &kInt32},
    {"video_create_seconds", &kInt32},
    {"video_create_limit", &kInt32},
};

constexpr Field kGetUserDurationDataFields[] = {
    {"bean_day30", &kInt32},
    {"resi_total_bean", &kInt32},
};

constexpr Field kFontListDataFields[] = {
    {"id", &kText},
    {"name", &kText},
    {"preview", &kText},
    {"ttf_path", &kText},
};

constexpr Field kCreateAudioTaskDataFields[] = {
    {"task_id", &kText},
};

// Collected addresses follow the order of this table, not of the reply, so the one under "full"
// comes before those under "slice". If the caller seeks one address and "full" has it, the others
// are dropped; swapping the two fields would change which survives.
constexpr Field kGetAudioTaskStateRespFields[] = {
    {"id", &kText},
    {"type", &kText},
    {kStatusKey, &kInt32},
    {"text", &kTextList},
    {kFullKey, &kAudioInfoRspItemV2},
    {"slice", &kAudioInfoList},
    {kErrMsgKey, &kText},
    {kErrReasonKey, &kText},
    {"subtitles", &kSubtitlesList},
    {"focus_titles", &kSubtitlesList},
};

// "url" is collected as a result address, while "path" is only checked as text. "duration" takes
// 12 as well as 12.5, since a kFloat64 field accepts integers.
constexpr Field kAudioInfoRspItemV2Fields[] = {
    {kUrlKey, &kUrl},
    {"path", &kText},
    {"duration", &kFloat64},
};

constexpr Field kSubtitlesRspFields[] = {
    {"key", &kText},      {"start_time", &kFloat64},    {"end_time", &kFloat64},
    {"subtitle", &kText}, {"keywords", &kKeywordsList},
};

constexpr Field kKeywordsFields[] = {
    {"text", &kText},
    {"level", &kInt32},
};

constexpr Field kCommonAudioManRspDataFields[] = {
    {"id", &kText},       {"grade", &kInt32},   {"name", &kText},
    {"gender", &kText},   {"lang", &kText},     {"desc", &kText},
    {"speed", &kFloat64}, {"pitch", &kFloat64}, {"audition", &kText},
};

constexpr Field kListCommonAudioManDataFields[] = {
    {"list", &kCommonAudioManList},
    {"page_info", &kPageInfo},
};

// The key here is "err_msg", in the speech task "errMsg". Matching folds case but not underscores,
// so with the wrong constant the member would be skipped as unknown, without a misfit.
constexpr Field kCustomisedAudioManDataFields[] = {
    {"id", &kText},         {"name", &kText},           {"type", &kText},
    {kProgressKey, &kInt32}, {"audio_path", &kText},    {kVoiceErrMsgKey, &kText},
    {kStatusKey, &kInt32},
};

constexpr Field kCustomisedAudioManListDataFields[] = {
    {"list", &kCustomisedAudioManList},
    {"page_info", &kPageInfo},
};

constexpr Field kCommonDigitalPersonFigureDataFields[] = {
    {"pic_path", &kText}, {"type", &kText},    {"cover", &kText},
    {"width", &kInt32},   {"height", &kInt32}, {"preview_video_url", &kText},
};

constexpr Field kCommonDigitalPersonItemDataFields[] = {
    {"id", &kText},         {"name", &kText},         {"figures", &kFigureList},
    {"gender", &kText},     {"width", &kInt32},       {"height", &kInt32},
    {"audio_name", &kText}, {"audio_man_id", &kText}, {"audio_preview", &kText},
};

// A "total_count" of 3000000000 fits kPageInfo but fails here, being above 2147483647, so using
// one table for both would change which replies are accepted.
constexpr Field kCommonDigitalPersonPageInfoFields[] = {
    {"page", &kInt32},
    {"size", &kInt32},
    {"total_count", &kInt32},
    {"total_page", &kInt32},
};

constexpr Field kListCommonDigitalPersonDataFields[] = {
    {"list", &kCommonDigitalPersonList},
    {"page_info", &kCommonDigitalPersonPageInfo},
};

// Two shapes are built on this table, so a change reaches both kCustomisedPersonItemData and the
// entries of kCustomisedPersonList.
constexpr Field kCustomisedPersonItemDataFields[] = {
    {"id", &kText},         {"name", &kText},         {"type", &kText},
    {"pic_url", &kText},    {"preview_url", &kText},  {"width", &kInt32},
    {"height", &kInt32},    {"audio_man_id", &kText}, {kStatusKey, &kInt32},
    {kPersonErrReasonKey, &kText}, {"is_open", &kInt32}, {"reason", &kText},
    {kProgressKey, &kInt32}, {"create_time", &kInt32},
};

constexpr Field kListCustomisedPersonDataFields[] = {
    {"list", &kCustomisedPersonList},
    {"page_info", &kPageInfo},
};

// Addresses come out as "video_url", "subtitle_data_url", then "audio_urls"; with all present and
// two sought, the audio ones are dropped. "preview_url" is plain text and is not collected.
// "duration" is an integer here: 12 fits, 12.5 and 12.0 do not.
constexpr Field kVideoDataFields[] = {
    {"id", &kText},           {kStatusKey, &kInt32},
    {kProgressKey, &kInt32},  {kMsgKey, &kText},
    {kVideoUrlKey, &kUrl},    {"subtitle_data_url", &kUrl},
    {"create_time", &kInt64}, {"preview_url", &kText},
    {"duration", &kInt32},    {"audio_urls", &kUrlList},
};

// Error texts use the declared key, so a reply's "list" whose first entry has the "id" 7 gives
// "VideoListData.List[0].id: expected a string, got number 7".
constexpr Field kVideoListDataFields[] = {
    {"List", &kVideoList},
    {"PageInfo", &kPageInfo},
};

// "full_path" is the address collected from this record; "sign_url" is checked as text and stays
// out of the addresses.
constexpr Field kCreateUploadUrlDataFields[] = {
    {kSignUrlKey, &kText},  {kFullPathKey, &kUrl}, {"key", &kText},
    {kMimeTypeKey, &kText}, {kFileIdKey, &kText},
};

constexpr Field kFileItemRspDataFields[] = {
    {"id", &kText},           {"service", &kText},   {"bytes", &kInt64},
    {"create_time", &kInt64}, {"file_path", &kText},
};

constexpr Field kFileListDataFields[] = {
    {"list", &kFileItemList},
    {"page_info", &kPageInfo},
};

}  // namespace

// A const at namespace scope is internal to its file unless declared extern first, so these
// definitions rely on the declarations in records.h to be visible elsewhere.
constinit const Shape kBaseResp = Record("BaseResp", kBaseRespFields);
constinit const Shape kPageInfo = Record("PageInfo", kPageInfoFields);

constinit const Shape kGetAccessTokenData = Record("GetAccessTokenData", kGetAccessTokenDataFields);
constinit const Shape kGetUserInfoData = Record("GetUserInfoData", kGetUserInfoDataFields);
constinit const Shape kGetUserDurationData =
    Record("GetUserDurationData", kGetUserDurationDataFields);
constinit const Shape kFontListData = Record("FontListData", kFontListDataFields);
// As the root of a check, this list does show its name: a third entry with the "id" 5 gives
// "FontList[2].id: expected a string, got number 5".
constinit const Shape kFontList = ListOf("FontList", kFontListData);

constinit const Shape kCreateAudioTaskData =
    Record("CreateAudioTaskData", kCreateAudioTaskDataFields);
constinit const Shape kGetAudioTaskStateResp =
    Record("GetAudioTaskStateResp", kGetAudioTaskStateRespFields);
constinit const Shape kAudioInfoRspItemV2 = Record("AudioInfoRspItemV2", kAudioInfoRspItemV2Fields);
constinit const Shape kSubtitlesRsp = Record("SubtitlesRsp", kSubtitlesRspFields);
constinit const Shape kKeywords = Record("Keywords", kKeywordsFields);

constinit const Shape kCommonAudioManRspData =
    Record("CommonAudioManRspData", kCommonAudioManRspDataFields);
constinit const Shape kListCommonAudioManData =
    Record("ListCommonAudioManData", kListCommonAudioManDataFields);
constinit const Shape kCustomisedAudioManData =
    Record("CustomisedAudioManData", kCustomisedAudioManDataFields);
constinit const Shape kCustomisedAudioManListData =
    Record("CustomisedAudioManListData", kCustomisedAudioManListDataFields);

constinit const Shape kCommonDigitalPersonFigureData =
    Record("CommonDigitalPersonFigureData", kCommonDigitalPersonFigureDataFields);
constinit const Shape kCommonDigitalPersonItemData =
    Record("CommonDigitalPersonItemData", kCommonDigitalPersonItemDataFields);
constinit const Shape kCommonDigitalPersonPageInfo =
    Record("CommonDigitalPersonPageInfo", kCommonDigitalPersonPageInfoFields);
constinit const Shape kListCommonDigitalPersonData =
    Record("ListCommonDigitalPersonData", kListCommonDigitalPersonDataFields);
constinit const Shape kCustomisedPersonItemData =
    Record("CustomisedPersonItemData", kCustomisedPersonItemDataFields);
constinit const Shape kDpOpenCustomisedPersonItemRspData =
    Record("DpOpenCustomisedPersonItemRspData", kCustomisedPersonItemDataFields);
constinit const Shape kListCustomisedPersonData =
    Record("ListCustomisedPersonData", kListCustomisedPersonDataFields);

constinit const Shape kVideoData = Record("VideoData", kVideoDataFields);
// Differs from kVideoData in name alone, so a list entry is checked, and its addresses are
// collected, just as for a single video.
constinit const Shape kVideoListInfo = Record("VideoListInfo", kVideoDataFields);
constinit const Shape kVideoListData = Record("VideoListData", kVideoListDataFields);

constinit const Shape kCreateUploadUrlData =
    Record("CreateUploadUrlData", kCreateUploadUrlDataFields);
constinit const Shape kFileItemRspData = Record("FileItemRspData", kFileItemRspDataFields);
constinit const Shape kFileListData = Record("FileListData", kFileListDataFields);

}  // namespace tarnwell::model
