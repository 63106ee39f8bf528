/*
 * Pairs each registry key with a tool definition and its handler, all defined elsewhere, and hands
 * the set back as a new map.
 */
#include "tools/base.h"

namespace tarnwell::tools {

// The entries are copies, so the named constants must already be initialised: a call from another
// file's static initialiser could copy them too early. A repeated key would compile, and the map
// would silently keep the first entry. Iteration follows key order, not the order written here,
// and lookup is case-sensitive.
ToolMap BuildToolMap() {
  return ToolMap{
      {"access_token", {GetAccessTokenTool, GetAccessTokenFunc}},
      {"get_user_info", {UserInfoTool, UserInfoFunc}},
      {"get_user_duration", {UserDurationTool, UserDurationFunc}},
      {"font_list", {FontListTool, FontListFunc}},
      {"video", {VideoTool, VideoFunc}},
      {"video_list", {VideoListTool, VideoListFunc}},
      {"create_video", {CreateVideoTool, CreateVideoFunc}},
      {"delete_video", {DeleteVideoTool, DeleteVideoFunc}},
      {"create_audio_task", {CreateAudioTaskTool, CreateAudioTaskFunc}},
      {"audio_task_state", {GetAudioTaskStateTool, GetAudioTaskStateFunc}},
      {"list_common_dp", {ListCommonDigitalPersonTool, ListCommonDigitalPersonFunc}},
      {"customised_person", {GetCustomisedPersonTool, GetCustomisedPersonFunc}},
      {"list_customised_person", {ListCustomisedPersonTool, ListCustomisedPersonFunc}},
      {"create_customised_person", {CreateCustomisedPersonTool, CreateCustomisedPersonFunc}},
      {"delete_customised_person", {DeleteCustomisedPersonTool, DeleteCustomisedPersonFunc}},
      {"list_common_audio", {ListCommonAudioTool, ListCommonAudioFunc}},
      {"create_customised_audio", {CreateCustomisedAudioManTool, CreateCustomisedAudioManFunc}},
      {"delete_customised_audio", {DeleteCustomisedAudioManTool, DeleteCustomisedAudioManFunc}},
      {"customised_audio", {GetCustomisedAudioManTool, GetCustomisedAudioManFunc}},
      {"list_customised_audio", {ListCustomisedAudioManTool, ListCustomisedAudioManFunc}},
      {"create_upload_url", {CreateUploadUrlTool, CreateUploadUrlFunc}},
      {"file_list", {FileListTool, FileListFunc}},
      {"delete_file", {DeleteFileTool, DeleteFileFunc}},
  };
}

}  // namespace tarnwell::tools
