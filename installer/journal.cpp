#include "installer/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/fs.h"
#include "core/json.h"

namespace vx::installer {

namespace {

// A journal is a few hundred bytes; anything near this is not ours.
constexpr size_t maxJournalSize = 1 << 20;

const std::string stateRunning = "running";
const std::string stateFailed = "failed";
const std::string stateCompleted = "completed";

Result<OperationJournal> decodeOperationJournal(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  OperationJournal journal;
  journal.schemaVersion = 0;
  std::string updatedAt;
  json::ObjectReader reader(*value);
  reader.integer("schema_version", journal.schemaVersion)
      .string("product", journal.product)
      .string("version", journal.version)
      .string("operation", journal.operation)
      .string("identity", journal.identity)
      .string("previous_release", journal.previousRelease)
      .string("state", journal.state)
      .string("current_step", journal.currentStep)
      .stringList("completed_steps", journal.completed)
      .integer("attempts", journal.attempts)
      .string("updated_at", updatedAt);
  // Keys of newer writers are ignored, so finish() (which refuses them) is not called.
  if (reader.error()) return fail(reader.error());
  if (!updatedAt.empty()) {
    auto t = parseRFC3339(updatedAt);
    if (!t) return fail(t.error());
    journal.updatedAt = *t;
  }
  return journal;
}

Error writeTemporary(const std::string& tmp, std::string_view data) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return pathErrorFromErrno("remove", tmp);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return pathErrorFromErrno("open", tmp);
  Error err;
  while (!data.empty() && !err) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = pathErrorFromErrno("write", tmp);
    else data.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && ::fsync(fd.get()) != 0) err = pathErrorFromErrno("sync", tmp);
  if (!err && ::close(fd.release()) != 0) err = pathErrorFromErrno("close", tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

const Error& errOperationAlreadyCompleted() {
  static const Error err = Error::make("operation already completed");
  return err;
}

std::string encodeOperationJournal(const OperationJournal& journal) {
  json::Object object;
  object["schema_version"] = journal.schemaVersion;
  object["product"] = journal.product;
  object["version"] = journal.version;
  object["operation"] = journal.operation;
  object["identity"] = journal.identity;
  if (!journal.previousRelease.empty()) object["previous_release"] = journal.previousRelease;
  object["state"] = journal.state;
  if (!journal.currentStep.empty()) object["current_step"] = journal.currentStep;
  if (!journal.completed.empty()) {
    json::Array steps;
    for (const std::string& id : journal.completed) steps.emplace_back(id);
    object["completed_steps"] = std::move(steps);
  }
  object["attempts"] = journal.attempts;
  object["updated_at"] = formatRFC3339(journal.updatedAt);
  return json::encode(object, {.indent = "  ", .trailingNewline = true});
}

Error OperationJournal::persist() { return persistAt(std::chrono::system_clock::now()); }

Error OperationJournal::persistAt(SystemTime now) {
  updatedAt = now;
  const std::string data = encodeOperationJournal(*this);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    if (Error err = makeDirectories(dir, 0750)) return errorf("create operation journal directory: {}", err);
  }
  const std::string tmp = path + ".tmp";
  if (Error err = writeTemporary(tmp, data)) return errorf("write operation journal: {}", err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error cause = errnoError(errno);
    ::unlink(tmp.c_str());
    return errorf("activate operation journal: {}",
                  Error::wrap(fmt::format("rename {} {}: {}", tmp, path, cause.message()), {cause}));
  }
  return {};
}

Result<std::optional<OperationJournal>> loadOperationJournal(const std::string& path) {
  auto text = readFileLimited(path, maxJournalSize,
                              Error::make(fmt::format("{} is larger than {} bytes", path, maxJournalSize)));
  if (!text) {
    if (hasErrno(text.error(), ENOENT)) return std::optional<OperationJournal>{};
    return fail(errorf("read operation journal: {}", text.error()));
  }
  auto journal = decodeOperationJournal(*text);
  if (!journal) return fail(errorf("decode operation journal: {}", journal.error()));
  if (journal->schemaVersion != 1 || journal->identity.empty()) {
    return fail(Error::make("operation journal is invalid"));
  }
  journal->path = path;
  return std::optional<OperationJournal>(std::move(*journal));
}

Result<workflow::Plan> prepareJournalPlan(const Operation& operation, const Product& product, workflow::Plan plan) {
  if (operation != "update" || product.journalPath.empty() || !product.operationIdentity) return plan;

  auto identity = product.operationIdentity(operation);
  if (!identity) return fail(errorf("build operation identity: {}", identity.error()));
  auto loaded = loadOperationJournal(product.journalPath);
  if (!loaded) return fail(loaded.error());

  auto journal = std::make_shared<OperationJournal>();
  const std::optional<OperationJournal>& existing = *loaded;
  if (!existing || (existing->identity != *identity && existing->state == stateCompleted)) {
    std::string previous;
    if (product.currentRelease) {
      auto release = product.currentRelease(operation);
      if (!release) return fail(errorf("read previous release: {}", release.error()));
      previous = *release;
    }
    journal->product = product.name;
    journal->version = product.version;
    journal->operation = "update";
    journal->identity = *identity;
    journal->previousRelease = previous;
  } else if (existing->identity == *identity) {
    if (existing->state == stateCompleted) return fail(errOperationAlreadyCompleted());
    *journal = *existing;
  } else {
    return fail(Error::make("incomplete operation journal belongs to a different release"));
  }
  journal->state = stateRunning;
  journal->path = product.journalPath;
  journal->attempts++;
  if (Error err = journal->persist()) return fail(err);

  const std::vector<std::string> done = journal->completed;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    workflow::Step& step = plan.steps[i];
    if (std::ranges::find(done, step.id) != done.end()) {
      step.run = [id = step.id](const Context&, Writer& output) {
        return output.write(fmt::format("Стадия {} уже завершена, пропускаем\n", id));
      };
      continue;
    }
    step.run = [journal, id = step.id, own = std::move(step.run), last = i + 1 == plan.steps.size()](
                   const Context& ctx, Writer& output) -> Error {
      journal->currentStep = id;
      journal->state = stateRunning;
      if (Error err = journal->persist()) return err;
      if (Error err = own(ctx, output)) {
        journal->state = stateFailed;
        (void)journal->persist();  // the step's own error matters more
        return err;
      }
      journal->completed.push_back(id);
      journal->currentStep.clear();
      if (last) journal->state = stateCompleted;
      return journal->persist();
    };
  }
  return plan;
}

}  // namespace vx::installer
