// The records that a reply's "data" member must fit, one constant per record, named after it.
// Integer fields are 32-bit unless noted; every member is optional and null is always accepted.
#pragma once

#include "model/shape.h"

namespace tarnwell::model {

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
