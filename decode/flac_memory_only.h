/* Force-included into libFLAC for decode.wasm. The module decodes from
 * memory only, so the decoder never holds a FILE. Its file paths are never
 * called, but linking them would bring in the C library's stdio and with it
 * WASI imports: here they compile to calls that fail. */
#include <stdio.h>
#include <sys/stat.h>
#undef stdin
#define stdin ((FILE *)0)
#define fopen(name, mode) ((FILE *)0)
#define fclose(f) ((void)(f), 0)
#define fread(p, size, n, f) ((void)(p), (void)(f), (size_t)0)
#define fwrite(p, size, n, f) ((void)(p), (void)(f), (size_t)0)
#define fprintf(f, ...) 0
#define fputc(c, f) (c)
#define ferror(f) 1
#define feof(f) 1
#define fseeko(f, off, whence) (-1)
#define ftello(f) ((off_t)-1)
#define fileno(f) (-1)
#define fstat(fd, st) (-1)
