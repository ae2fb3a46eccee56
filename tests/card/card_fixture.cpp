/*
 * Gives each test its own SoftHSM2 world and the outside tools that check the program's work. The
 * constructor writes a config file under the scratch folder and points three environment variables
 * at it and at the module; the destructor puts them back exactly as found. Every shell tool goes
 * through Run, which puts SOFTHSM2_CONF in front of the command and fails the test when the tool
 * exits non-zero. Calls must come in order: AddToken creates the token, MakeKey creates the key
 * files, and then Import or WriteRawCertificate stores them on the token. The free functions
 * script the PIN dialog and run openssl and Python on their own.
 */
#include "card/card_fixture.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <fstream>

#include "platform/ui/headless_ui.h"
#include "platform/ui/pin_dialog.h"

namespace vanu::test {
namespace {

// Records whether `name` is set and, only if it is, its value; `*saved` is left untouched for an
// unset variable, and `*had` tells RestoreEnv which case it was.
void SaveEnv(const char* name, std::string* saved, bool* had) {
  const char* v = std::getenv(name);
  *had = v != nullptr;
  if (v != nullptr) *saved = v;
}

// Resets the saved value with overwrite, or removes the variable when it was unset, so setenv
// calls a test made on these variables in the meantime leave no trace.
void RestoreEnv(const char* name, const std::string& saved, bool had) {
  if (had) {
    ::setenv(name, saved.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Shell-quotes the path's string form so scratch paths with spaces or quotes survive the sh
// command lines built below.
std::string Quote(const fs::path& p) { return ShellQuote(p.string()); }

}  // namespace

// Writes the config before any variable points at it, so softhsm2-util and the module both find
// their tokens under dir()/tokens from the first call.
SoftHsm::SoftHsm() {
  fs::create_directories(dir() / "tokens");
  conf_ = dir() / "softhsm2.conf";
  // The temporary ofstream is closed at the end of this statement, so the file is complete before
  // any tool reads it.
  std::ofstream(conf_) << "directories.tokendir = " << (dir() / "tokens").string()
                       << "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
  // The three saves must come before the setenv calls below; in the other order the fixture's own
  // values would be saved and the destructor would leave them behind.
  SaveEnv("SOFTHSM2_CONF", &saved_conf_, &had_conf_);
  SaveEnv("VANUVANU_PKCS11_MODULE", &saved_module_, &had_module_);
  SaveEnv("VANUVANU_TOKEN_PKCS11_MODULE", &saved_token_module_, &had_token_module_);
  ::setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
  ::setenv("VANUVANU_PKCS11_MODULE", kSoftHsmModule, 1);
  ::setenv("VANUVANU_TOKEN_PKCS11_MODULE", kSoftHsmModule, 1);
}

// Runs after the test body, so a test that pointed a module variable elsewhere or unset it gets
// the process state from before the fixture back.
SoftHsm::~SoftHsm() {
  RestoreEnv("SOFTHSM2_CONF", saved_conf_, had_conf_);
  RestoreEnv("VANUVANU_PKCS11_MODULE", saved_module_, had_module_);
  RestoreEnv("VANUVANU_TOKEN_PKCS11_MODULE", saved_token_module_, had_token_module_);
}

// Stderr is merged into `out` so a failing tool's message shows in the assertion. Because the
// variable is set on the command line, a tool still uses the fixture's config after a test has
// changed the process's SOFTHSM2_CONF. A failed ASSERT here returns only from Run, so callers keep
// going unless they check HasFatalFailure.
void SoftHsm::Run(const std::string& command) {
  std::string out;
  const int status = RunCommand("SOFTHSM2_CONF=" + Quote(conf_) + " " + command + " 2>&1", &out);
  ASSERT_EQ(status, 0) << command << "\n" << out;
}

// --free takes the next free slot, so repeated calls add tokens side by side; the SO PIN is fixed,
// and only kPin is used afterwards for user login.
void SoftHsm::AddToken(const std::string& label) {
  Run("softhsm2-util --init-token --free --label " + ShellQuote(label) + " --so-pin 12345678 --pin " + kPin);
}

// All four files share the stem dir()/name, so a second call with the same name overwrites the
// first key's files; e.g. "First" gives First.pem, First.key.der, First.pub.der and First.crt.der.
// Each step reads the PEM from the first step, so the order matters.
TestKey SoftHsm::MakeKey(int bits, const std::string& name) {
  TestKey k;
  k.bits = bits;
  const fs::path base = dir() / name;
  k.pem = base.string() + ".pem";
  k.der = base.string() + ".key.der";
  k.pub = base.string() + ".pub.der";
  k.cert = base.string() + ".crt.der";
  // The openssl binary comes from the VANU_OPENSSL macro, not a PATH lookup.
  const std::string openssl = VANU_OPENSSL;
  Run(openssl + " genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + Quote(k.pem));
  Run(openssl + " pkey -in " + Quote(k.pem) + " -outform DER -out " + Quote(k.der));
  Run(openssl + " pkey -in " + Quote(k.pem) + " -pubout -outform DER -out " + Quote(k.pub));
  // The CN carries `name`, which is how tests find "CN=<name>" in the certificate summary box.
  Run(openssl + " req -x509 -key " + Quote(k.pem) + " -subj " + ShellQuote("/C=JP/O=Tamsel/CN=" + name) +
      " -set_serial 0x0A0B0C -days 30 -outform DER -out " + Quote(k.cert));
  return k;
}

// Each chosen part is a separate logged-in pkcs11-tool run under the same CKA_ID, so key and
// certificate pair up on the token. The private key gets decrypt usage only. E.g. (private,
// public, no certificate) leaves a key pair whose certificate is written separately or never.
void SoftHsm::Import(const std::string& token, const TestKey& key, const std::string& id, bool private_key,
                     bool public_key, bool certificate) {
  const std::string tool = std::string("pkcs11-tool --module ") + kSoftHsmModule + " --token-label " +
                           ShellQuote(token) + " --login --pin " + kPin + " --id " + id;
  if (private_key) Run(tool + " --write-object " + Quote(key.der) + " --type privkey --usage-decrypt");
  if (public_key) Run(tool + " --write-object " + Quote(key.pub) + " --type pubkey");
  if (certificate) Run(tool + " --write-object " + Quote(key.cert) + " --type cert");
}

// Loads the module directly instead of using pkcs11-tool, so CKA_VALUE can hold any bytes, such as
// plain text or an over-large DER. The sequence is: initialise, find the token by label, open a
// read-write session, log in, create the object, log out, close the session and finalise.
void SoftHsm::WriteRawCertificate(const std::string& token, const std::string& id,
                                  const std::vector<unsigned char>& value) {
  void* dl = ::dlopen(kSoftHsmModule, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(dl, nullptr);
  auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(dl, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  ASSERT_EQ(get(&f), CKR_OK);
  // A zeroed args struct with only CKF_OS_LOCKING_OK set gives no mutex callbacks and lets the
  // module use the operating system's locking.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
  // Lists only slots holding a token (CK_TRUE); on success `n` comes back as the number actually
  // filled.
  CK_SLOT_ID slots[16];
  CK_ULONG n = 16;
  ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  bool written = false;
  for (CK_ULONG i = 0; i < n && !written; ++i) {
    CK_TOKEN_INFO info;
    f->C_GetTokenInfo(slots[i], &info);
    // Labels are fixed 32-byte fields padded with spaces and not NUL-terminated, so the whole
    // field is copied and then the trailing spaces are cut, e.g. "Card A" plus 26 spaces becomes
    // "Card A". An all-space label gives npos + 1 = 0 and becomes empty.
    std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
    label.erase(label.find_last_not_of(' ') + 1);
    if (label != token) continue;
    CK_SESSION_HANDLE s;
    ASSERT_EQ(f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    // 6 is the byte length of kPin "123456"; the const_cast is there because the C API takes a
    // non-const pointer.
    ASSERT_EQ(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kPin)), 6), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // CKA_ID holds raw bytes, so the hex id is decoded: "01" becomes the single byte 0x01, the
    // same id pkcs11-tool --id 01 gives the key.
    std::vector<unsigned char> idb = FromHex(id);
    // An empty DER SEQUENCE (tag 0x30, length 0), so the template has a well-formed subject
    // whatever `value` holds.
    std::vector<unsigned char> subject = {0x30, 0x00};
    // Copied because CK_ATTRIBUTE needs a non-const pointer to the value.
    std::vector<unsigned char> v = value;
    // Seven entries, matching the count passed to C_CreateObject; a token object with CKA_PRIVATE
    // false, so it can be seen without login.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},          {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},          {CKA_PRIVATE, &no, sizeof no},
                        {CKA_ID, idb.data(), idb.size()},       {CKA_SUBJECT, subject.data(), subject.size()},
                        {CKA_VALUE, v.data(), v.size()}};
    CK_OBJECT_HANDLE o;
    ASSERT_EQ(f->C_CreateObject(s, t, 7, &o), CKR_OK);
    f->C_Logout(s);
    f->C_CloseSession(s);
    written = true;
  }
  // Finalises whether or not a token matched, so the module's state is dropped before the next
  // tool or the program under test opens it.
  f->C_Finalize(nullptr);
  // `written` stays false when no listed token has the label, and the label is then named in the
  // failure.
  ASSERT_TRUE(written) << "no token " << token;
}

// Deletes every entry under the tokens folder but keeps the folder, so the module afterwards sees
// no tokens; tests use it to make a token vanish partway through an operation.
void SoftHsm::RemoveTokens() {
  for (const auto& entry : fs::directory_iterator(dir() / "tokens")) fs::remove_all(entry.path());
}

// Registers a script for a PIN dialog in the headless UI: type the PIN, then press Enter. Tests
// call it once for each prompt they expect to answer.
void ScriptPin(const std::string& pin) {
  win::DefaultHeadlessUi().ScriptDialog(win::IDD_CARD_PIN, [pin](win::DialogDriver& d) {
    d.Type(win::IDC_PIN, U16(pin));
    d.PressEnter();
  });
}

// Escape closes the PIN dialog as a cancel.
void ScriptPinCancel() {
  win::DefaultHeadlessUi().ScriptDialog(win::IDD_CARD_PIN, [](win::DialogDriver& d) { d.PressEscape(); });
}

namespace {

// Writes `in` to a scratch file, runs openssl pkeyutl with the PEM key and reads back the output.
// With `pkcs1` set the padding is PKCS #1 v1.5 and the label is ignored; otherwise it is OAEP with
// SHA-1 for both the digest and MGF1, with the label added only when non-empty. On failure it
// records a non-fatal failure and returns an empty vector, so the caller's size or equality checks
// fail visibly.
std::vector<unsigned char> Pkeyutl(const TestKey& key, bool decrypt, const std::vector<unsigned char>& in,
                                   const std::string& label_hex, bool pkcs1) {
  ScratchDir tmp;
  WriteBytes(tmp / "in", in);
  std::string cmd = std::string(VANU_OPENSSL) + " pkeyutl " + (decrypt ? "-decrypt -inkey " : "-encrypt -inkey ") +
                    Quote(key.pem) + " -in " + Quote(tmp / "in") + " -out " + Quote(tmp / "out");
  if (pkcs1) {
    cmd += " -pkeyopt rsa_padding_mode:pkcs1";
  } else {
    cmd += " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1";
    if (!label_hex.empty()) cmd += " -pkeyopt rsa_oaep_label:" + label_hex;
  }
  std::string out;
  if (RunCommand(cmd + " 2>&1", &out) != 0) {
    ADD_FAILURE() << cmd << "\n" << out;
    return {};
  }
  return ReadBytes(tmp / "out");
}

}  // namespace

// The decrypt direction of Pkeyutl: the ciphertext must be in openssl's byte order, and the result
// is the plaintext, or empty after a recorded failure.
std::vector<unsigned char> OpensslDecrypt(const TestKey& key, const std::vector<unsigned char>& ciphertext,
                                          const std::string& oaep_label_hex, bool pkcs1) {
  return Pkeyutl(key, true, ciphertext, oaep_label_hex, pkcs1);
}

// The encrypt direction: the output is one RSA block of the modulus length, in openssl's byte
// order.
std::vector<unsigned char> OpensslEncrypt(const TestKey& key, const std::vector<unsigned char>& plaintext,
                                          const std::string& oaep_label_hex, bool pkcs1) {
  return Pkeyutl(key, false, plaintext, oaep_label_hex, pkcs1);
}

// Gives the SHA-1 of a file as lowercase hex, worked out by Python and not by the program under
// test. For a DER certificate this is the thumbprint, which tests compare with the header's hash
// prefix.
std::string Sha1Hex(const fs::path& file) {
  std::string out;
  EXPECT_EQ(RunCommand(std::string(VANU_PYTHON) +
                           " -c 'import hashlib,sys;print(hashlib.sha1(open(sys.argv[1],\"rb\").read()).hexdigest())' " +
                           Quote(file),
                       &out),
            0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vanu::test
