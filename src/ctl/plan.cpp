#include "ctl/plan.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include <fmt/format.h>

namespace quarl::ctl {

namespace {

namespace json = boost::json;

// The members that differ between two records, by their dotted path.
void Differences(const json::value& want, const json::value& have, const std::string& path,
                 std::vector<std::string>& out) {
  if (want.is_object() && have.is_object()) {
    for (const auto& member : want.as_object()) {
      const json::value* other = have.as_object().if_contains(member.key());
      const std::string at =
          path.empty() ? std::string(member.key()) : fmt::format("{}.{}", path, member.key());
      Differences(member.value(), other ? *other : json::value(nullptr), at, out);
    }
    // A member the record shows only when set (its limits) and the file no longer sets.
    for (const auto& member : have.as_object()) {
      if (want.as_object().contains(member.key())) continue;
      const std::string at =
          path.empty() ? std::string(member.key()) : fmt::format("{}.{}", path, member.key());
      out.push_back(fmt::format("{}: {} -> null", at, json::serialize(member.value())));
    }
    return;
  }
  if (want != have)
    out.push_back(fmt::format("{}: {} -> {}", path, json::serialize(have), json::serialize(want)));
}

}  // namespace

std::string_view KindName(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::Add:
      return "add";
    case Step::Kind::Recreate:
      return "re-create";
    case Step::Kind::SetSecret:
      return "set secret";
    case Step::Kind::RemoveSecret:
      return "remove secret";
    case Step::Kind::Delete:
      return "delete";
    case Step::Kind::Keep:
      return "keep";
    case Step::Kind::Unchanged:
      return "unchanged";
  }
  return "?";
}

std::vector<Step> PlanApply(const std::vector<DesiredTunnel>& desired, const json::array& listed,
                            const json::object& stats, bool prune) {
  std::vector<Step> steps;
  const auto findNamed = [&listed](std::string_view name) -> const json::object* {
    for (const auto& entry : listed) {
      const auto* object = entry.if_object();
      const auto* named = object ? object->if_contains("name") : nullptr;
      if (named && named->is_string() && named->get_string() == name) return object;
    }
    return nullptr;
  };
  for (const auto& tunnel : desired) {
    Step step{Step::Kind::Unchanged, *tunnel.record.Name, {}, {}, &tunnel};
    const json::object* have = findNamed(step.name);
    if (!have) {
      step.kind = Step::Kind::Add;
      steps.push_back(std::move(step));
      continue;
    }
    step.id = json::value_to<std::string>(have->at("id"));
    json::object record = *have;
    record.erase("id");
    Differences(management::ToJson(tunnel.record), record, "", step.changes);
    const auto* figures = stats.if_contains(step.id);
    const auto* isProtected =
        figures && figures->is_object() ? figures->as_object().if_contains("protected") : nullptr;
    const bool asksSecret = isProtected && isProtected->is_bool() && isProtected->get_bool();
    if (!step.changes.empty()) {
      step.kind = Step::Kind::Recreate;
    } else if (tunnel.secretFile && !asksSecret) {
      step.kind = Step::Kind::SetSecret;
    } else if (!tunnel.secretFile && asksSecret) {
      step.kind = Step::Kind::RemoveSecret;
    }
    steps.push_back(std::move(step));
  }
  for (const auto& entry : listed) {
    const auto* object = entry.if_object();
    const auto* named = object ? object->if_contains("name") : nullptr;
    if (!named || !named->is_string()) continue;  // unnamed: not the file's
    const std::string name(named->get_string());
    const bool inFile = std::any_of(desired.begin(), desired.end(), [&name](const auto& tunnel) {
      return tunnel.record.Name == name;
    });
    if (inFile) continue;
    steps.push_back(Step{prune ? Step::Kind::Delete : Step::Kind::Keep,
                         name,
                         json::value_to<std::string>(object->at("id")),
                         {},
                         nullptr});
  }
  return steps;
}

}  // namespace quarl::ctl
