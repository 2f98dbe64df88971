// The step that fills secret keys of an environment file with random values.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.h"
#include "workflow/plan.h"

namespace vx::steps::files {

struct Secret {
  std::string key;
  int bytes = 0;  // random bytes drawn; the value is twice as many hex digits
};

struct EnsureSecretsConfig {
  std::string id;     // empty: "ensure-secrets"
  std::string title;  // empty: "Подготовка секретов"
  std::string description;
  std::string path;
  std::vector<Secret> secrets;
  std::vector<std::string> placeholders;  // empty: "change-me", "CHANGE_ME"
  mode_t mode = 0;                        // 0: 0600
  std::shared_ptr<Reader> random;         // null: the kernel's secure source
};

// Gives every listed key that is absent, empty or a placeholder a fresh
// lower-case hexadecimal value; real values are kept. Prints "Создано
// секретов: N". The values themselves are never printed.
workflow::Step ensureSecrets(EnsureSecretsConfig config);

// True for an empty value and for one containing any non-empty placeholder.
bool isPlaceholder(std::string_view value, const std::vector<std::string>& placeholders);

// Bytes from getrandom(2).
class SystemRandom final : public Reader {
 public:
  Result<size_t> read(char* buf, size_t size) override;
};

}  // namespace vx::steps::files
