/*
 * Merges an env template into its target: a missing target is written as an exact copy of the
 * template, while an existing one keeps all its bytes and only gets the template's assignments for
 * keys it lacks appended. Both writes go through writeAtomic; when nothing is missing the file
 * stays in place and only its mode is set. syncEnv wraps syncEnvFile in a workflow step that
 * checks cancellation first and prints the outcome.
 */
#include "steps/files/sync_env.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "steps/files/env_file.h"
#include "steps/files/env_lines.h"
#include "steps/files/write_atomic.h"

namespace vx::steps::files {

Result<SyncResult> syncEnvFile(const std::string& templatePath, const std::string& target, mode_t mode) {
  auto templateContent = readEnvFile(templatePath);
  if (!templateContent) return fail(errorf("read env template {}: {}", templatePath, templateContent.error()));

  struct stat st {};
  // Only ENOENT leads to creation; any other stat failure, such as a file where a directory is
  // expected, is reported.
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errorf("stat env target {}: {}", target, pathErrorFromErrno("stat", target)));
    if (Error err = writeAtomic(target, *templateContent, mode)) return fail(std::move(err));
    return SyncResult{.added = 0, .created = true};
  }

  auto content = readEnvFile(target);
  if (!content) return fail(errorf("read env target {}: {}", target, content.error()));
  const std::vector<std::string> missing = missingEnvLines(*templateContent, envKeys(*content));
  if (missing.empty()) {
    // chmod instead of a rewrite keeps the same inode and content when there is nothing to add.
    if (::chmod(target.c_str(), mode & 07777) != 0) {
      return fail(errorf("set permissions on {}: {}", target, pathErrorFromErrno("chmod", target)));
    }
    return SyncResult{};
  }

  // The operator's bytes stay as they are, line endings included.
  std::string out = std::move(*content);
  // Without this, a target ending in "A=y" would get the first added line glued on as "A=yB=2".
  if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
  for (const std::string& line : missing) {
    out.append(line);
    out.push_back('\n');
  }
  if (Error err = writeAtomic(target, out, mode)) return fail(std::move(err));
  return SyncResult{.added = static_cast<int>(missing.size()), .created = false};
}

workflow::Step syncEnv(SyncEnvConfig config) {
  if (config.id.empty()) config.id = "sync-env";
  if (config.title.empty()) config.title = "Подготовка конфигурации";
  if (config.mode == 0) config.mode = 0600;

  workflow::Step step{.id = config.id, .title = config.title, .description = config.description};
  step.run = [config = std::move(config)](const Context& ctx, Writer& out) -> Error {
    if (Error err = ctx.err()) return err;
    auto result = syncEnvFile(config.templatePath, config.target, config.mode);
    if (!result) return result.error();
    if (result->created) return out.write(fmt::format("Создан {}\n", config.target));
    return out.write(fmt::format("Добавлено параметров: {}\n", result->added));
  };
  return step;
}

}  // namespace vx::steps::files
