// Times wrapping and unwrapping a card key on a SoftHSM2 token with a
// 2048-bit key (the PIN answered by the headless dialog layer), and in the
// same run the same token decryption by `pkcs11-tool --decrypt` (OAEP with
// SHA-1), whole process included, as ours includes loading and
// initialising the module. Prints the medians and the ratio of our unwrap
// to pkcs11-tool's.
//
//   bench_card [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "card/card_key.h"
#include "core/file_header.h"
#include "core/job_state.h"
#include "platform/ui/headless_ui.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/pin_dialog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both sides load this one library: it goes into VANUVANU_PKCS11_MODULE for our key code and into
// every pkcs11-tool call below.
constexpr char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";
// The user PIN is set when the token is initialised and passed to pkcs11-tool, and the scripted
// PIN dialog types the same six digits as a separate literal, so the two must be changed together.
constexpr char kPin[] = "123456";

// Single quotes keep the shell from splitting or expanding the scratch paths that std::system
// receives.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The command's output and errors go to /dev/null, so a failure shows only as the command printed
// here; success means an exit status of 0.
bool Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

// Takes its own copy, so the caller's samples stay in run order; an even count averages the two
// middle values, e.g. {4, 1, 3, 2} sorts to {1, 2, 3, 4} and gives 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or zero argument makes atoi give 0, which max raises to 1, so each sample vector
  // holds at least one value for Median.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // mkdtemp fills in the XXXXXX of this array in place, which then names the created folder.
  char templ[] = "/tmp/vanu-bench-card-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const fs::path dir = templ;
  fs::create_directories(dir / "tokens");
  const std::string conf = (dir / "softhsm2.conf").string();
  // The token store lives inside the scratch folder, so SOFTHSM2_CONF set next points SoftHSM at a
  // fresh store and remove_all clears it.
  std::ofstream(conf) << "directories.tokendir = " << (dir / "tokens").string()
                      << "\nobjectstore.backend = file\nlog.level = ERROR\n";
  ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  ::setenv("VANUVANU_PKCS11_MODULE", kModule, 1);
  const std::string key = (dir / "key.pem").string(), key_der = (dir / "key.der").string(),
                    pub = (dir / "pub.der").string(), cert = (dir / "cert.der").string();
  // Each pkcs11-tool call logs in to the Bench token and addresses id 01, so the private key,
  // public key and certificate written below share that id.
  const std::string tool = std::string("pkcs11-tool --module ") + kModule + " --token-label Bench --login --pin " +
                           kPin + " --id 01";
  // The chain stops at the first failing step; the RSA key is generated by openssl and imported,
  // and the self-signed certificate is made from the same key.
  if (!Run("softhsm2-util --init-token --free --label Bench --so-pin 12345678 --pin " + std::string(kPin)) ||
      !Run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Quote(key)) ||
      !Run("openssl pkey -in " + Quote(key) + " -outform DER -out " + Quote(key_der)) ||
      !Run("openssl pkey -in " + Quote(key) + " -pubout -outform DER -out " + Quote(pub)) ||
      !Run("openssl req -x509 -key " + Quote(key) + " -subj /CN=Bench -days 30 -outform DER -out " + Quote(cert)) ||
      !Run(tool + " --write-object " + Quote(key_der) + " --type privkey --usage-decrypt") ||
      !Run(tool + " --write-object " + Quote(pub) + " --type pubkey") ||
      !Run(tool + " --write-object " + Quote(cert) + " --type cert")) {
    fs::remove_all(dir);
    return 1;
  }

  using namespace vanu;
  win::DefaultHeadlessMessageBoxes().SetQuiet(true);  // the certificate summary is answered with OK
  std::vector<double> wrap, unwrap, reference;
  bool ok = true;
  // The loop ends after the first failed run, but that run's times are still pushed; they are
  // never printed because ok is checked first.
  for (int i = 0; i < runs && ok; ++i) {
    auto t0 = Clock::now();
    ok = CardKeyWrap() == 1;
    wrap.push_back(Seconds(t0));
    BYTE card_key[32];
    // The wrapped card key is copied before it is wiped, so the unwrap can be compared with it and
    // openssl can encrypt the same 32 bytes.
    std::memcpy(card_key, g_job.fileKey(), 32);
    WipeFileKey();

    // The dialog script is queued before CardKeyUnwrap starts, so the PIN prompt is answered
    // inside the timed call.
    win::DefaultHeadlessUi().ScriptDialog(win::IDD_CARD_PIN, [](win::DialogDriver& d) {
      d.Type(win::IDC_PIN, u"123456");
      d.PressEnter();
    });
    t0 = Clock::now();
    ok = ok && CardKeyUnwrap() == 1;
    unwrap.push_back(Seconds(t0));
    ok = ok && std::memcmp(card_key, g_job.fileKey(), 32) == 0;
    WipeFileKey();

    // The reference: the same private-key operation on the same token.
    const std::string in = (dir / "oaep.bin").string(), out = (dir / "plain.bin").string();
    // openssl encrypts the card key under the public key with OAEP and SHA-1 outside the timing;
    // only the decrypt below is measured.
    std::ofstream(dir / "plain32.bin", std::ios::binary).write(reinterpret_cast<const char*>(card_key), 32);
    ok = ok && Run("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + Quote(pub) + " -in " +
                   Quote((dir / "plain32.bin").string()) + " -out " + Quote(in) +
                   " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1");
    t0 = Clock::now();
    ok = ok && Run(tool + " --decrypt -m RSA-PKCS-OAEP --hash-algorithm SHA-1 --input-file " + Quote(in) +
                   " --output-file " + Quote(out));
    reference.push_back(Seconds(t0));
  }
  // The scratch folder with its token is removed whether or not the runs succeeded.
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  const double w = Median(wrap), u = Median(unwrap), r = Median(reference);
  std::printf("CardKeyWrap                 %8.2f ms (median of %d)\n", w * 1e3, runs);
  std::printf("CardKeyUnwrap               %8.2f ms (median of %d)\n", u * 1e3, runs);
  std::printf("pkcs11-tool --decrypt       %8.2f ms (median of %d)\n", r * 1e3, runs);
  // A value above 1 means our unwrap is slower: medians of 12 ms against 8 ms print 1.50.
  std::printf("RESULT unwrap/pkcs11-tool = %.2f\n", u / r);
  return 0;
}
