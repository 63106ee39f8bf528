// Whom a call runs as: one application's credentials on one platform, and where its token is
// kept. The stdio server has one, from its environment; a server for many users has one per user.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarnwell::openapi {

class TokenKeeper;

struct Account {
  std::string app_id;
  std::string app_secret;
  // The Open API base URL, looked up afresh for each call (OPENAPI_HOST may be changed while the
  // server runs).
  std::function<std::string()> platform;
  // Where the token cache file lives (SOURCE_DIR); empty: the working folder.
  std::string token_folder;
  // Where its token is kept: the store of that folder's token (ClientEnv::token_stores.For(
  // token_folder)), or a keeper of shared state; none: the folder's store, looked up at each call.
  std::shared_ptr<TokenKeeper> tokens = {};
};

}  // namespace tarnwell::openapi
