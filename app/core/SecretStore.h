// Protected form of stored passwords: authenticated encryption under a per-user key that lives
// outside the settings file, in the user's configuration folder, readable by the user only.
#pragma once
#include <string>

namespace SecretStore {

// Values in the protected form start with this prefix; anything else is a plain value.
extern const char* const Prefix;

// Folder and file of the key: $XDG_CONFIG_HOME/vellumo (else ~/.config/vellumo), file "secret.key".
std::string KeyFolder();
std::string KeyFilePath();

bool IsProtected(const std::string& value);

// Protects a password for the settings key `name` (bound to the ciphertext, so a value moved to
// another key does not open). Creates the key file (mode 0600) when it is missing; a key file
// that is there but cannot be read (permissions, a damaged size, an I/O error) is left as it is
// and never replaced, since the passwords protected with it would be lost. An empty password
// stays empty. Throws std::runtime_error when no key can be had.
std::string Protect(const std::string& plain, const std::string& name);

// Turns a stored value back into the password: a plain value is returned as it is; a protected
// value that does not open (missing or wrong key, damaged text) gives "". Never throws.
std::string Unprotect(const std::string& stored, const std::string& name);

// As Unprotect, telling whether the value opened: false (and `plain` empty) for a protected
// value that does not open, true for every other value. Never throws.
bool TryUnprotect(const std::string& stored, const std::string& name, std::string& plain);

// A password setting as read at start. A protected value that does not open here (no key,
// another key, another configuration folder) is kept, so that closing writes it back as it
// was instead of erasing the password.
struct StoredPassword {
    std::string Password;  // the password to use; "" when the stored value did not open
    std::string Kept;      // the stored value when it did not open, else ""
    std::string Stored;    // the stored value as read
    bool InClear = false;  // the stored value was the password itself
};
StoredPassword ReadPassword(const std::string& stored, const std::string& name);

// What to store at closing for `password` (the field as the user left it). Unchanged (the
// password read, or still empty after a value that did not open): a protected value exactly as
// read, a value read in clear in the protected form, or as read when no key can be had. A new
// password: its protected form; when no key can be had (none can be made, or the key file
// cannot be read), the value read goes back as it was, with *notSaved set so that the user is
// told. A password is never written in clear by the program. Never throws.
std::string ValueToStore(const std::string& password, const StoredPassword& read, const std::string& name,
                         bool* notSaved = nullptr);

}  // namespace SecretStore
