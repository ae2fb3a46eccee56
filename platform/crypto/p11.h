// Inside the layer: PKCS#11 modules, the keys on their tokens and decryption
// on a token with the PIN asked through the dialog layer. Shared by the key
// storage services (ncrypt.cpp) and the smart-card providers of the
// CryptoAPI (crypt_card.cpp). Not for program code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace win::p11 {

struct Library;

// One initialised module. The module is initialised when the first Module
// for its file is made and finalised when the last one goes, so every
// operation sees the tokens as they are when it starts.
class Module {
 public:
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Library& library() const { return *library_; }

  // Loads `path`: null with NTE_PROV_DLL_NOT_FOUND (not loadable) or
  // SCARD_E_NO_SERVICE (does not initialise) in *status.
  static std::shared_ptr<Module> Open(const std::string& path, DWORD* status);

 private:
  explicit Module(Library* library) : library_(library) {}
  Library* library_;
};

// The module of the smart-card providers: VANUVANU_PKCS11_MODULE, else the
// p11-kit proxy.
std::string CardModulePath();
// The maker's token module: VANUVANU_TOKEN_PKCS11_MODULE, else the
// p11-kit-registered module named "zorbit"; false when there is none.
bool TokenModulePath(std::string* path);

// A key found through the token's public objects.
struct KeyRef {
  unsigned long slot = 0;
  std::string tokenLabel;  // trailing blanks removed
  std::string tokenSerial;
  std::vector<BYTE> id;    // CKA_ID
  std::vector<BYTE> certificate;  // DER, empty without a certificate object
  std::vector<BYTE> modulus;      // big-endian, empty when no public object shows it
  std::vector<BYTE> exponent;
};

// Lists the RSA keys of every present token, in slot order and, within a
// token, by CKA_ID. Status 0, or
// SCARD_E_NO_SMARTCARD when no token is present (the keys list is then
// empty), or a mapped PKCS#11 failure.
DWORD ListKeys(const Module& module, std::vector<KeyRef>* keys);

enum class Padding { kOaepSha1, kPkcs1 };

// Decrypts one big-endian block with the private key of `key` on its token,
// logging in with the PIN first when the token asks for one. The plaintext
// goes to `out` (capacity `out_size`), its length to *out_len. Status 0 or
// the failure (see NCryptDecrypt).
DWORD Decrypt(const Module& module, const KeyRef& key, Padding padding, const BYTE* label, size_t label_len,
              const BYTE* in, size_t in_len, BYTE* out, size_t out_size, size_t* out_len);

// Encrypts with the public half of `key` (the certificate's key, else the
// public key object's modulus and exponent), on the host. Status 0 or the
// failure.
DWORD Encrypt(const KeyRef& key, Padding padding, const BYTE* label, size_t label_len, const BYTE* in,
              size_t in_len, BYTE* out, size_t out_size, size_t* out_len);

// The key length in bits: from the modulus, else from the certificate's
// key. 0 when neither is known.
DWORD KeyBits(const KeyRef& key);

// PKCS#11 sessions open now (for the leak checks of the tests).
long OpenSessions();

}  // namespace win::p11
