// Protected form of stored passwords: authenticated encryption under a per-user key that lives
// outside the settings file, in the user's configuration folder, readable by the user only.
#pragma once
#include <string>

namespace SecretStore {

// Values in the protected form start with this prefix; anything else is a plain value.
extern const char *const Prefix;

// Folder and file of the key: $XDG_CONFIG_HOME/vellumo (else ~/.config/vellumo), file "secret.key".
std::string KeyFolder();
std::string KeyFilePath();

bool IsProtected(const std::string &value);

// Protects a password for the settings key `name` (bound to the ciphertext, so a value moved to
// another key does not open). Creates the key file (mode 0600) when it is missing. An empty
// password stays empty. Throws std::runtime_error when no key can be made.
std::string Protect(const std::string &plain, const std::string &name);

// Turns a stored value back into the password: a plain value is returned as it is; a protected
// value that does not open (missing or wrong key, damaged text) gives "". Never throws.
std::string Unprotect(const std::string &stored, const std::string &name);

}  // namespace SecretStore
