// Several accounts in one server: the "account" argument every tool takes and list_accounts.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "extended/extended.h"
#include "openapi/url.h"
#include "util/json.h"

namespace tarnwell::extended {
namespace {

namespace bj = boost::json;

// These names must match the members ListAccounts writes, as the shapes below describe its answer.
constexpr model::Field kAccountFields[] = {
    {"name", &model::kText},
    {"platform", &model::kText},
    {"default", &model::kBool},
};
// The shapes point to one another, so each is defined before the one that refers to it; constinit
// has them ready before any code runs.
constinit const model::Shape kAccount{
    .name = "Account", .kind = model::Kind::kRecord, .fields = kAccountFields};
constinit const model::Shape kAccountList{
    .name = "[]Account", .kind = model::Kind::kList, .element = &kAccount};
constexpr model::Field kAccountsAnswerFields[] = {{"accounts", &kAccountList}};
constinit const model::Shape kAccountsAnswer{
    .name = "AccountsAnswer", .kind = model::Kind::kRecord, .fields = kAccountsAnswerFields};

}  // namespace

// `names` must not be empty, because its first element becomes the default. For that default to
// agree with the one ListAccounts marks, the names must come in the order of the account book.
void AddAccountArgument(mcp::ToolDefinition& definition, std::span<const std::string> names,
                        std::string_view argument) {
  bj::array choices;
  for (const std::string& name : names) choices.emplace_back(name);
  bj::object schema;
  schema["type"] = "string";
  schema["enum"] = std::move(choices);
  schema["default"] = names.front();
  schema["description"] = "The account to run this call as, one of those " +
                          std::string(kListAccounts) + " lists; " + names.front() +
                          " when left out";
  // An argument already defined under this name is replaced. Nothing here marks the new one as
  // required, so a call may leave it out.
  definition.properties[argument] = std::move(schema);
}

mcp::ToolDefinition ListAccountsDefinition() {
  mcp::ToolDefinition definition;
  definition.name = std::string(kListAccounts);
  definition.description =
      "List the accounts this server can run a call as: each one's name and platform address, "
      "and which one a call that names none runs as. Pass a name as any other tool's account "
      "argument.";
  // Listing reads only the account book and sends nothing to the platform, hence a closed world,
  // where Annotate gives its tools an open one.
  definition.annotations = {.title = "Accounts",
                            .read_only = true,
                            .destructive = false,
                            .idempotent = true,
                            .open_world = false};
  return definition;
}

const tools::Answer kListAccountsAnswer = {.record = &kAccountsAnswer, .enveloped = false};

// An empty book gives an empty list, not a failure. An account without a platform function has
// empty text passed to RedactUrl in place of an address.
mcp::ToolOutcome ListAccounts(const openapi::AccountBook& book, mcp::CallRequest& /*request*/) {
  bj::array accounts;
  for (const openapi::NamedAccount& entry : book.accounts()) {
    bj::object account;
    account["name"] = entry.name;
    // Where a secret goes, without any credentials the address holds.
    account["platform"] =
        openapi::RedactUrl(entry.account->platform ? entry.account->platform() : std::string());
    // True for the first entry alone, as the list is still empty then. This must stay ahead of the
    // emplace_back below: with accounts "own" and "client", "own" gets true and "client" false.
    account["default"] = accounts.empty();
    accounts.emplace_back(std::move(account));
  }
  bj::object answer;
  answer["accounts"] = std::move(accounts);
  return mcp::ToolOutcome::Success(json::Write(answer));
}

}  // namespace tarnwell::extended
