/* The exports of the Drumlin parallel decryptor library: plain C functions
   looked up by name. Result codes are 0 for success; a nonzero code packs a
   kind (bits 0-3), a detail value (bits 4-17) and a location (bits 18-31). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(DRUMLIN_BUILD)
#define FENNICK_API __attribute__((visibility("default")))
#else
#define FENNICK_API
#endif

/* Chooses the thread count and acquires the AES provider. */
FENNICK_API uint32_t Fennick_Init(void);
/* Imports the 32 raw bytes at `key` as the library's AES-256 key. */
FENNICK_API uint32_t Fennick_SetKey(const unsigned char* key);
/* Decrypts the 2 MiB at `block` in place; `iv` points to the 16 ciphertext
   bytes that precede the block in the CBC stream and is left unchanged. */
FENNICK_API uint32_t Fennick_Decrypt(unsigned char* block, const unsigned char* iv);
/* Destroys the library's key; nonzero when there was one to destroy. */
FENNICK_API int Fennick_Free(void);

typedef uint32_t (*Fennick_InitFn)(void);
typedef uint32_t (*Fennick_SetKeyFn)(const unsigned char* key);
typedef uint32_t (*Fennick_DecryptFn)(unsigned char* block, const unsigned char* iv);
typedef int (*Fennick_FreeFn)(void);

#ifdef __cplusplus
}
#endif
