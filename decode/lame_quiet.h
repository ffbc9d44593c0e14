/* Force-included into LAME for mp3.wasm. The module writes into memory
 * only, and the encoder's default report hook prints to stderr: linking the
 * C library's stdio would bring WASI imports with it, so its printing
 * compiles to nothing, and so do the file routes (the tag writer for a
 * FILE), which the module never calls. */
#include <stdio.h>
#define vfprintf(f, fmt, ap) ((void)(f), (void)(ap), 0)
#define fprintf(f, ...) 0
#define printf(...) 0
#define fflush(f) 0
/* Linking these would also bring the C library's flush of its streams at
 * exit, and with it the host's file calls. */
#define fseek(f, off, whence) ((void)(f), -1)
#define ftell(f) ((void)(f), -1L)
#define fread(p, size, n, f) ((void)(p), (void)(f), (size_t)0)
#define fwrite(p, size, n, f) ((void)(p), (void)(f), (size_t)0)
/* Only the ID3 tag writer formats text, and the module writes no tags. */
#define sprintf(buf, ...) ((buf)[0] = 0, 0)
/* Its one exit is an internal error in a mode this module never uses; a
 * trap ends the call instead of reaching for the host. */
#include <stdlib.h>
#define exit(c) __builtin_trap()
