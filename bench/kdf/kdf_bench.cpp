// Times DerivePasswordKey (60000 HMACs on the provider's SHA-1 hash objects)
// and, in the same run, the same PBKDF2-HMAC-SHA1 computed by Python's
// hashlib, timed inside the interpreter so its start-up does not count.
// Prints both and their ratio; the best of several runs is taken for each.
//
//   bench_kdf [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/job_state.h"
#include "core/password_key.h"
#include "platform/crypto/crypt.h"

namespace {

constexpr const char* kPasswordHex = "636f727265637420686f727365";  // "correct horse"

std::string Hex(const unsigned char* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Runs the reference in Python: prints "<best seconds> <key hex>".
bool Reference(int runs, double* seconds, std::string* key) {
  const std::string cmd = std::string(VANU_PYTHON) +
                          " -c 'import hashlib,sys,time\n"
                          "p=bytes.fromhex(sys.argv[1]);best=1e9\n"
                          "for _ in range(int(sys.argv[2])):\n"
                          " t=time.perf_counter();k=hashlib.pbkdf2_hmac(\"sha1\",p,b\"Gray owls nap at noon\",30000,32)\n"
                          " best=min(best,time.perf_counter()-t)\n"
                          "print(best,k.hex())' " +
                          kPasswordHex + " " + std::to_string(runs);
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return false;
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  const int status = ::pclose(f);
  if (!got || status != 0) return false;
  char hex[128] = {};
  if (std::sscanf(line, "%lf %127s", seconds, hex) != 2) return false;
  *key = hex;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  using namespace win;
  if (!CryptAcquireContextA(&vanu::g_job.baseProvider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    std::fprintf(stderr, "cannot acquire the base provider\n");
    return 1;
  }
  const WCHAR password[64] = u"correct horse";
  BYTE key[32] = {};
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!vanu::DerivePasswordKey(password, key)) return 1;
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  double ref = 0;
  std::string ref_key;
  if (!Reference(runs, &ref, &ref_key)) {
    std::fprintf(stderr, "reference run failed\n");
    return 1;
  }
  const std::string ours = Hex(key, sizeof key);
  std::printf("DerivePasswordKey       %8.2f ms (best of %d)\n", best * 1e3, runs);
  std::printf("hashlib.pbkdf2_hmac     %8.2f ms (best of %d)\n", ref * 1e3, runs);
  std::printf("ratio                   %8.2f\n", best / ref);
  if (ours != ref_key) {
    std::printf("KEY MISMATCH: %s vs %s\n", ours.c_str(), ref_key.c_str());
    return 1;
  }
  CryptReleaseContext(vanu::g_job.baseProvider, 0);
  return 0;
}
