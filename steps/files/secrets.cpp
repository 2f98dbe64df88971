/*
 * Implements the secret-filling step: for each configured key it reads the current value from the
 * env file, and when that value is absent, empty or a placeholder it draws the requested number of
 * random bytes, hex-encodes them and writes the key back. Random bytes come through a Reader, by
 * default one backed by getrandom, and readFull insists on a complete buffer, so a source that
 * runs short becomes an error instead of a shorter value.
 */
#include "steps/files/secrets.h"

#include <sys/random.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "steps/files/env_file.h"

namespace vx::steps::files {

namespace {

const Error& errUnexpectedEOF() {
  static const Error err = Error::make("unexpected EOF");
  return err;
}

// Fills buf completely; EOF before the first byte is errEOF, after it
// errUnexpectedEOF.
Error readFull(Reader& reader, std::string& buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = reader.read(buf.data() + got, buf.size() - got);
    if (!n) {
      // Tells a source that gave nothing at all from one that ran dry mid-buffer: for example, 4
      // bytes asked and 2 given yields unexpected EOF.
      if (is(n.error(), errEOF())) return got == 0 ? errEOF() : errUnexpectedEOF();
      return n.error();
    }
    got += *n;
  }
  return {};
}

std::string lowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // High nibble first, so byte 0xab becomes "ab" and the output is always twice the input
    // length.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace

Result<size_t> SystemRandom::read(char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::getrandom(buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    // A zero return is mapped to EOF so readFull reports it; EINTR retries the call.
    if (n == 0) return fail(errEOF());
    if (errno != EINTR) return fail(errnoError(errno));
  }
}

bool isPlaceholder(std::string_view value, const std::vector<std::string>& placeholders) {
  if (value.empty()) return true;
  for (const std::string& p : placeholders) {
    if (!p.empty() && value.find(p) != std::string_view::npos) return true;
  }
  return false;
}

workflow::Step ensureSecrets(EnsureSecretsConfig config) {
  if (config.id.empty()) config.id = "ensure-secrets";
  if (config.title.empty()) config.title = "Подготовка секретов";
  if (config.mode == 0) config.mode = 0600;
  if (!config.random) config.random = std::make_shared<SystemRandom>();
  if (config.placeholders.empty()) config.placeholders = {"change-me", "CHANGE_ME"};

  workflow::Step step{.id = config.id, .title = config.title, .description = config.description};
  step.run = [config = std::move(config)](const Context& ctx, Writer& out) -> Error {
    if (Error err = ctx.err()) return err;
    int created = 0;
    for (const Secret& secret : config.secrets) {
      if (Error err = ctx.err()) return err;
      // Checked per secret inside the loop, so secrets before a bad one are already written when
      // this error returns.
      if (secret.bytes < 1) return errorf("secret {}: byte length must be positive", secret.key);
      auto current = envValue(config.path, secret.key);
      if (!current) return current.error();
      // A present value that is no placeholder is kept untouched; an absent key falls through and
      // gets generated.
      if (*current && !isPlaceholder(**current, config.placeholders)) continue;

      std::string raw(static_cast<size_t>(secret.bytes), '\0');
      if (Error err = readFull(*config.random, raw)) return errorf("generate secret {}: {}", secret.key, err);
      if (Error err = setEnvValue(config.path, secret.key, lowerHex(raw), config.mode)) return err;
      ++created;
    }
    return out.write(fmt::format("Создано секретов: {}\n", created));
  };
  return step;
}

}  // namespace vx::steps::files
