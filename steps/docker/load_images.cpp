/*
 * Builds the step that loads image archives. It lists the directory and keeps the entries that are
 * not directories and whose names match the pattern. It then sorts their joined paths and runs
 * `<binary> load --input <path>` for each through the runner, in that order. Before each load it
 * writes a line naming the file. Cancellation is checked before the listing and before each
 * archive, and the first failing load ends the step with an error naming the path.
 */
#include "steps/docker/load_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "steps/docker/name_pattern.h"

namespace vx::steps::docker {

namespace {

// Deleter for unique_ptr, so the directory is closed on every return, including the error returns
// inside the read loop.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// `dir` and `name` joined as one clean path: no repeated slashes, no "."
// elements, ".." folded into its parent where there is one.
std::string joinPath(std::string_view dir, std::string_view name) {
  // Example: "/tmp/x//img/./" with "x.tar" joins to "/tmp/x//img/.//x.tar". Splitting on "/" and
  // skipping empty and "." parts gives "/tmp/x/img/x.tar".
  const std::string joined = dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
  const bool rooted = joined.starts_with('/');
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // A ".." removes a real parent. At the root it is dropped, so "/.." gives "/". In a relative
    // path with nothing to remove, or after another "..", it is kept. For example, "../a/../../b"
    // becomes "../../b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that cancels out, such as "a/..", gives "." rather than an empty string. A
  // rooted result is at least "/".
  return out.empty() ? "." : out;
}

std::string baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The paths of the matching files in `directory`, sorted by bytes.
Result<std::vector<std::string>> matchingArchives(const std::string& directory, const std::string& pattern) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) {
    return fail(errorf("read Docker image directory {}: {}", directory, pathErrorFromErrno("open", directory)));
  }
  // Compiled on first use: only a directory with files can reveal a bad pattern.
  std::optional<NamePattern> compiled;
  std::vector<std::string> paths;
  for (;;) {
    // readdir returns null both at the end and on failure. Only a nonzero errno, cleared first,
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) {
        return fail(
            errorf("read Docker image directory {}: {}", directory, pathErrorFromErrno("readdirent", directory)));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = entry->d_type == DT_DIR;
    // Some filesystems leave d_type unset. AT_SYMLINK_NOFOLLOW keeps a link to a directory counted
    // as a file, as DT_LNK would be. A failed stat also counts as a file.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) continue;
    if (!compiled) {
      auto p = NamePattern::compile(pattern);
      if (!p) return fail(errorf("invalid image archive pattern {}: {}", quote(pattern), p.error()));
      compiled = std::move(*p);
    }
    // The pattern is matched against the bare entry name. The directory is joined on only for the
    // stored path.
    if (compiled->matches(name)) paths.push_back(joinPath(directory, name));
  }
  // readdir gives no order. Byte order puts upper case first, so "B.tar" comes before "a.tar".
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

workflow::Step loadImages(LoadImagesConfig config) {
  // Defaults are written into the config before it is captured, so the step and every run see the
  // same filled-in values.
  if (config.id.empty()) config.id = "load-docker-images";
  if (config.title.empty()) config.title = "Загрузка Docker-образов";
  if (!config.runner) config.runner = std::make_shared<command::ExecRunner>();
  if (config.binary.empty()) config.binary = "docker";
  if (config.pattern.empty()) config.pattern = "*.tar";

  workflow::Step step{.id = config.id, .title = config.title, .description = config.description};
  step.run = [config = std::move(config)](const Context& ctx, Writer& out) -> Error {
    // Checked before the listing, so a cancelled context reads no directory and starts no load.
    if (Error err = ctx.err()) return err;
    auto paths = matchingArchives(config.directory, config.pattern);
    if (!paths) return paths.error();
    // Zero matches is an error, whether the directory is empty or holds only directories.
    if (paths->empty()) {
      return errorf("no Docker image archives matching {} in {}", quote(config.pattern), config.directory);
    }
    for (const std::string& path : *paths) {
      // Checked between archives. A load already running gets the context only through the runner.
      if (Error err = ctx.err()) return err;
      if (Error err = out.write(fmt::format("Загрузка {}\n", baseName(path)))) return err;
      command::Spec load{.name = config.binary, .args = {"load", "--input", path}};
      if (Error err = config.runner->run(ctx, out, load)) {
        return errorf("load Docker image archive {}: {}", path, err);
      }
    }
    return {};
  };
  return step;
}

}  // namespace vx::steps::docker
