// Inside the layer: the CryptoAPI smart-card providers, which crypt.cpp
// hands the calls on card providers and card keys to. Not for program code.
#pragma once

#include <string_view>

#include "platform/crypto/crypt.h"

namespace win::card_capi {

bool IsCardProvider(std::u16string_view name);
BOOL AcquireContext(HCRYPTPROV* prov, std::u16string_view name, DWORD prov_type, DWORD flags);
bool OwnsProvider(HCRYPTPROV prov);
BOOL ReleaseContext(HCRYPTPROV prov);
bool OwnsKey(HCRYPTKEY key);
BOOL GetUserKey(HCRYPTPROV prov, DWORD key_spec, HCRYPTKEY* key);
BOOL GetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* data_len);
BOOL SetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data);
BOOL Decrypt(HCRYPTKEY key, BOOL final, DWORD flags, BYTE* data, DWORD* data_len);
BOOL DestroyKey(HCRYPTKEY key);
long LiveObjects();

}  // namespace win::card_capi
