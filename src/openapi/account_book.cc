/*
 * Resolves an optional account name to a borrowed pointer into the book's shared accounts, or to
 * an error whose text lists the known names.
 */
#include "openapi/account_book.h"

#include <utility>

namespace tarnwell::openapi {

AccountBook::AccountBook(std::vector<NamedAccount> accounts) : accounts_(std::move(accounts)) {}

AccountBook::AccountBook(Error unusable) : unusable_(std::move(unusable)) {}

std::shared_ptr<const AccountBook> AccountBook::Of(std::shared_ptr<const Account> account) {
  std::vector<NamedAccount> one;
  one.push_back({.name = {}, .account = std::move(account)});
  return std::make_shared<const AccountBook>(std::move(one));
}

Result<const Account*> AccountBook::Find(std::optional<std::string_view> name) const {
  // Comes before the empty check, since a book made from an error has no accounts either and would
  // lose its reason.
  if (unusable_) return Fail(*unusable_);
  if (accounts_.empty()) return Fail("the call runs as no account");
  if (!name) return accounts_.front().account.get();
  // Names match exactly, case included; of duplicates, the first wins.
  for (const NamedAccount& entry : accounts_) {
    if (entry.name == *name) return entry.account.get();
  }
  std::string text = std::string(kUnknownAccount) + "\"" + std::string(*name) + "\"; the accounts are";
  // With accounts a and b, asking for c ends the text with: "c"; the accounts are "a", "b".
  for (std::size_t i = 0; i < accounts_.size(); ++i) {
    text += i == 0 ? " \"" : ", \"";
    text += accounts_[i].name;
    text += '"';
  }
  return Fail(std::move(text));
}

}  // namespace tarnwell::openapi
