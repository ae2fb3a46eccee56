// A PKCS#11 module for the tests that passes every call to SoftHSM2 but
// keeps a retry counter for the user PIN, which SoftHSM2 does not: after
// two wrong PINs the token reports CKF_USER_PIN_FINAL_TRY, after the third
// it is locked (CKF_USER_PIN_LOCKED, CKR_PIN_LOCKED). The count lives in
// the file "pin-tries" beside SOFTHSM2_CONF, so it outlives a finalised
// module as a real card's counter does.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kTries = 3;

CK_FUNCTION_LIST* g_real = nullptr;
CK_FUNCTION_LIST g_list;

std::string CounterPath() {
  const char* conf = std::getenv("SOFTHSM2_CONF");
  std::string path = conf != nullptr ? conf : "/tmp/softhsm2.conf";
  return path.substr(0, path.find_last_of('/') + 1) + "pin-tries";
}

int WrongSoFar() {
  int n = 0;
  if (FILE* f = std::fopen(CounterPath().c_str(), "r")) {
    if (std::fscanf(f, "%d", &n) != 1) n = 0;
    std::fclose(f);
  }
  return n;
}

void SetWrong(int n) {
  if (FILE* f = std::fopen(CounterPath().c_str(), "w")) {
    std::fprintf(f, "%d\n", n);
    std::fclose(f);
  }
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  const CK_RV rv = g_real->C_GetTokenInfo(slot, info);
  if (rv != CKR_OK) return rv;
  const int wrong = WrongSoFar();
  info->flags &= ~static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  if (wrong >= kTries) {
    info->flags |= CKF_USER_PIN_LOCKED;
  } else if (wrong == kTries - 1) {
    info->flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
  } else if (wrong > 0) {
    info->flags |= CKF_USER_PIN_COUNT_LOW;
  }
  return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG pin_len) {
  if (user != CKU_USER) return g_real->C_Login(session, user, pin, pin_len);
  const int wrong = WrongSoFar();
  if (wrong >= kTries) return CKR_PIN_LOCKED;
  const CK_RV rv = g_real->C_Login(session, user, pin, pin_len);
  if (rv == CKR_PIN_INCORRECT) {
    SetWrong(wrong + 1);
    return wrong + 1 >= kTries ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
  if (rv == CKR_OK) SetWrong(0);
  return rv;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  if (g_real == nullptr) {
    void* dl = ::dlopen("/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(dl, "C_GetFunctionList"));
    if (get == nullptr || get(&g_real) != CKR_OK) return CKR_GENERAL_ERROR;
    g_list = *g_real;
    g_list.C_GetTokenInfo = GetTokenInfo;
    g_list.C_Login = Login;
  }
  *list = &g_list;
  return CKR_OK;
}
