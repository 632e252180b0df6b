/*
 * Brings the server's tunnels in line with a tunnels file. Apply parses the file and reads its
 * secrets, then fetches the tunnel list and stats, and PlanApply turns both sides into steps. The
 * steps run one at a time with deletes first, and each step tried leaves an Outcome pointing back
 * at it, from which the JSON list or the text lines are printed. In a dry run adds are the only
 * steps sent to the server, marked dry_run=1; the others are just reported. Steps refer to
 * elements of the parsed tunnels, so neither vector may be resized once the plan is sorted.
 */
#include "ctl/api_calls.h"
#include "ctl/commands.h"

#include "ctl/plan.h"
#include "ctl/tunnels_file.h"
#include "stream/resolve.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <vector>

namespace quarl::ctl {

namespace json = boost::json;
using bhttp_verb = boost::beast::http::verb;

namespace {

// What became of one step: done (or checked), or why not.
struct Outcome {
  // Points into Apply's `steps`, which is sorted before the first outcome is made and left alone
  // afterwards.
  const Step* step;
  std::string id;  // the tunnel's identifier after the step
  // Unset means the step succeeded or, in a dry run, that it was merely listed.
  std::optional<std::string> error;
};

std::string StepLine(const Step& step, const Outcome& outcome, bool dryRun) {
  // The id the tunnel had before the step, or nothing if the step carries none. Lines that name a
  // new id take it from the outcome instead.
  const std::string id = step.id.empty() ? "" : fmt::format(" (id {})", step.id);
  switch (step.kind) {
    case Step::Kind::Add:
      if (dryRun) return fmt::format("add {}: checked by the server's dry run", step.name);
      return fmt::format("added {} (id {})", step.name, outcome.id);
    case Step::Kind::Recreate:
      if (dryRun) {
        return fmt::format(
            "re-create {}{}: its record changed, and a changed record needs a new "
            "endpoint: delete, then add",
            step.name, id);
      }
      return fmt::format(
          "re-created {}: its record changed, and a changed record needs a new "
          "endpoint: deleted id {}, added id {}",
          step.name, step.id, outcome.id);
    case Step::Kind::SetSecret:
      return fmt::format("{} {}{}: from its secret_file",
                         dryRun ? "set the secret of" : "secret set on", step.name, id);
    case Step::Kind::RemoveSecret:
      return fmt::format("{} {}{}: the file gives no secret_file",
                         dryRun ? "remove the secret of" : "secret removed from", step.name, id);
    case Step::Kind::Delete:
      return fmt::format("{} {}{}: not in the file", dryRun ? "delete" : "deleted", step.name, id);
    case Step::Kind::Keep:
      return fmt::format("left alone: {}{}: not in the file (--prune deletes it)", step.name, id);
    case Step::Kind::Unchanged:
      return fmt::format("unchanged: {}{}", step.name, id);
  }
  // Reached only by a kind without a case above. With no default label, the compiler can warn when
  // a new kind has no text.
  return {};
}

// Deletes first, so that a tunnel taking over a deleted one's port or name can be added.
int Order(const Step& step) {
  return step.kind == Step::Kind::Delete ? 0 : 1;
}

}  // namespace

int Apply(ApiClient& api, const Console& console, const ApplyArgs& args) {
  auto [text, readError] = ReadWholeFile(args.file);
  if (readError) return Fail(console, readError.Message());
  auto [desired, parseError] = ParseTunnelsFile(text, args.file);
  if (parseError) return Fail(console, parseError.Message());
  // Every secret is read before anything changes.
  std::vector<std::optional<std::string>> secrets;
  for (const auto& tunnel : desired) {
    if (!tunnel.secretFile) {
      // The empty entry keeps `secrets` index for index with `desired`, which secretOf relies on.
      secrets.emplace_back();
      continue;
    }
    auto [secret, secretError] = ReadSecretFile(*tunnel.secretFile);
    if (secretError) {
      return Fail(console, fmt::format("{}:{}: tunnel \"{}\": {}", args.file, tunnel.line,
                                       *tunnel.record.Name, secretError.Message()));
    }
    secrets.emplace_back(std::move(secret));
  }
  const auto secretOf = [&](const DesiredTunnel& tunnel) {
    // The index comes from the element's address, so the argument must be an element of `desired`
    // itself, not a copy: the third tunnel lies at data() + 2 and gets secrets[2].
    return secrets[static_cast<std::size_t>(&tunnel - desired.data())];
  };
  auto [listed, listError] = ListTunnels(api);
  if (listError) return Fail(console, listError.Message());
  auto [stats, statsError] = ReadStats(api);
  if (statsError) return Fail(console, statsError.Message());
  std::vector<Step> steps = PlanApply(desired, listed, stats, args.prune);
  // Order yields only 0 or 1, so stability is what keeps the plan's own order within each group:
  // add a, delete b, add c, delete d runs as b, d, a, c.
  std::stable_sort(steps.begin(), steps.end(),
                   [](const Step& a, const Step& b) { return Order(a) < Order(b); });

  // Posts the step's tunnel with its secret and returns the new id from the reply. A reply whose
  // data is no object gives an empty id, not an error.
  const auto add = [&](const Step& step, std::string_view query) -> stream::Result<std::string> {
    auto [reply, error] =
        CallJson(api, bhttp_verb::post, fmt::format("/server/add?{}", query),
                 json::serialize(AddBody(*step.desired, secretOf(*step.desired))));
    if (error) return error;
    const json::value data = DataOf(reply);
    return data.is_object() ? Field(data.as_object(), "id") : std::string();
  };
  const auto post = [&](const std::string& target, std::string body = {}) -> stream::Error {
    return CallJson(api, bhttp_verb::post, target, std::move(body)).error;
  };

  std::vector<Outcome> outcomes;
  bool failed = false;
  for (const Step& step : steps) {
    // Starts with the step's own id, so kinds that create nothing keep reporting it; an add or a
    // re-create replaces it.
    Outcome outcome{&step, step.id, std::nullopt};
    stream::Error error;
    switch (step.kind) {
      case Step::Kind::Add:
        if (args.dryRun) {
          error = add(step, "dry_run=1").error;
        } else {
          auto [id, addError] = add(step, "reply=record");
          outcome.id = id;
          error = addError;
        }
        break;
      case Step::Kind::Recreate:
        if (args.dryRun) break;  // its port is its own until the delete: no dry run can tell
        // This break leaves the switch, not the loop: the add is skipped when the delete failed,
        // and the error is recorded below.
        if ((error = post("/server/del/" + Segment(step.id)))) break;
        if (auto [id, addError] = add(step, "reply=record"); addError) {
          // The old tunnel is already gone here, so the message names the deleted id along with
          // the reason.
          error = stream::InvalidInput(
              fmt::format("deleted id {}, but the add failed: {}", step.id, addError.Message()));
        } else {
          outcome.id = id;
        }
        break;
      case Step::Kind::SetSecret:
        if (!args.dryRun) {
          // The dereference needs a tunnel whose secret was read above; a step of this kind
          // without a secret_file would break it.
          error = post("/server/auth/set/" + Segment(step.id),
                       json::serialize(json::object{{"token", *secretOf(*step.desired)}}));
        }
        break;
      case Step::Kind::RemoveSecret:
        if (!args.dryRun) error = post("/server/auth/del/" + Segment(step.id));
        break;
      case Step::Kind::Delete:
        if (!args.dryRun) error = post("/server/del/" + Segment(step.id));
        break;
      case Step::Kind::Keep:
      case Step::Kind::Unchanged:
        break;
    }
    if (error) outcome.error = error.Message();
    outcomes.push_back(std::move(outcome));
    failed = failed || error;
    // A change that failed stops the apply; a dry run goes on to check every add.
    if (error && !args.dryRun) break;
  }

  if (console.output == Output::Json) {
    json::array list;
    for (const auto& outcome : outcomes) {
      json::object item{{"action", KindName(outcome.step->kind)},
                        {"name", outcome.step->name},
                        {"ok", !outcome.error}};
      if (!outcome.id.empty()) item["id"] = outcome.id;
      // Given only when the id changed: a re-create from id 12 to id 15 has id 15 and previous_id
      // 12.
      if (!outcome.step->id.empty() && outcome.step->id != outcome.id) {
        item["previous_id"] = outcome.step->id;
      }
      if (!outcome.step->changes.empty()) {
        item["changes"] = json::value_from(outcome.step->changes);
      }
      if (outcome.error) item["error"] = *outcome.error;
      list.push_back(std::move(item));
    }
    PrintJson(console, json::object{{"dry_run", args.dryRun}, {"steps", std::move(list)}});
  } else {
    // One slot for each of the seven kinds handled in StepLine, indexed by the enumeration's
    // value; a further kind needs a larger array.
    std::size_t counts[7] = {};
    for (const auto& outcome : outcomes) {
      const Step& step = *outcome.step;
      if (outcome.error) {
        console.out << fmt::format("failed to {} {}: {}\n", KindName(step.kind), step.name,
                                   *outcome.error);
        continue;
      }
      // Failed steps have been skipped by now, so the summary counts successes alone.
      ++counts[static_cast<int>(step.kind)];
      console.out << StepLine(step, outcome, args.dryRun) << "\n";
      for (const auto& change : step.changes) console.out << "    " << change << "\n";
    }
    using K = Step::Kind;
    const auto n = [&counts](K kind) { return counts[static_cast<int>(kind)]; };
    // Chosen at run time, hence fmt::runtime below, which gives up the compile-time check: both
    // texts must take the same five values in the same order. Kept tunnels have their own lines
    // but no figure here.
    const char* summary =
        args.dryRun
            ? "{} to add, {} to re-create, {} to delete, {} secrets to change, {} unchanged\n"
            : "{} added, {} re-created, {} deleted, {} secrets changed, {} unchanged\n";
    console.out << fmt::format(fmt::runtime(summary), n(K::Add), n(K::Recreate), n(K::Delete),
                               n(K::SetSecret) + n(K::RemoveSecret), n(K::Unchanged));
  }
  // The failed step has an outcome too, so it is not among those counted: if the third of five
  // steps fails, three outcomes leave 2 not done. A failure in the last step prints nothing here.
  if (failed && !args.dryRun && outcomes.size() < steps.size()) {
    console.err << fmt::format("quarlctl: stopped after the first failure; {} step(s) not done\n",
                               steps.size() - outcomes.size());
  }
  return failed ? ExitFailed : ExitOk;
}

}  // namespace quarl::ctl
