// The accounts a session's calls may run as: one or more named accounts, the first being the one a
// call runs as when it names none. It is the principal a transport gives a session: the stdio
// server's is a book of one from its environment, or in the extended mode the accounts of its
// accounts file; a server for many users gives each user a book of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/account.h"
#include "util/result.h"

namespace tarnwell::openapi {

struct NamedAccount {
  std::string name;  // empty in a book of one made of an account alone
  std::shared_ptr<const Account> account;
};

// What the refusal of an account name starts with; the known names follow it.
inline constexpr std::string_view kUnknownAccount = "no account is named ";

class AccountBook {
 public:
  // The book of the named accounts, the first being the default; there must be at least one.
  explicit AccountBook(std::vector<NamedAccount> accounts);
  // A book whose calls all fail with `unusable` (an accounts file that cannot be used).
  explicit AccountBook(Error unusable);

  // The book of one account, unnamed.
  [[nodiscard]] static std::shared_ptr<const AccountBook> Of(std::shared_ptr<const Account> account);

  // Whether calls choose among accounts: only then does a call name one.
  [[nodiscard]] bool Several() const { return accounts_.size() > 1; }
  [[nodiscard]] const std::vector<NamedAccount>& accounts() const { return accounts_; }

  // The account a call runs as: the one named `name`, or the first when it names none. An
  // unknown name fails with kUnknownAccount, the name and the names there are; a book that
  // cannot be used fails with why.
  [[nodiscard]] Result<const Account*> Find(std::optional<std::string_view> name) const;

 private:
  std::vector<NamedAccount> accounts_;
  std::optional<Error> unusable_;
};

}  // namespace tarnwell::openapi
