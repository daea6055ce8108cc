/*
 * Records the earlier state of each variable it changes and writes those states back in its
 * destructor, so a test can set and unset names freely. The environment belongs to the whole
 * process: overlapping instances must end in reverse order, and no other thread may use the
 * environment during a change.
 */
#pragma once
// Environment variables for one test, put back as they were afterwards.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace orrindb_llm_test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) (void)::setenv(name.c_str(), old->c_str(), 1);
      else (void)::unsetenv(name.c_str());
    }
  }

  void set(const std::string& name, const std::string& value) {
    save(name);
    (void)::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    (void)::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // Only the first touch of a name is saved. A second save would record the test's own value and
    // restore that.
    if (saved_.contains(name)) return;
    const char* v = std::getenv(name.c_str());
    // nullopt marks a variable that did not exist, so the destructor removes it instead of leaving
    // it empty. The value is copied because the pointer from getenv may not outlive the next
    // setenv.
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the backend choice reads, unset.
inline void clear_llm_env(ScopedEnv& env) {
  // The names are unset, not emptied, because the resolver treats a variable that is set but empty
  // as present.
  for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "OPENAI_BASE_URL",
                           "OPENROUTER_BASE_URL", "OLLAMA_HOST", "TEST_LLM_KEY", "http_proxy", "https_proxy",
                           "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    env.unset(name);
}

}  // namespace orrindb_llm_test
