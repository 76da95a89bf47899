// libc_texts - prints texts that come from the C library it is built with.
//
// The tool prints some texts of its C library (an error's text after a
// label, getopt's diagnostics), and they differ between libraries. Built
// with the tool's toolchain and run as the tool is, this tells the tests
// what the tool's library says.
//
//   libc_texts strerror NAME             the text of errno NAME ("EIO"), a line
//   libc_texts getopt OPTSTRING ARGV0 [ARGS...]
//                                        parses ARGS with getopt as a program
//                                        named ARGV0; getopt's diagnostics go
//                                        to standard error
//
// C headers only, like the tool: the board's toolchain has no C++ library.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

struct ErrnoName {
    const char *name;
    int value;
};

// The errors the tool can meet on its port, its files and its folder.
const ErrnoName kErrnos[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},   {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EBADF", EBADF},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EBUSY", EBUSY},   {"EEXIST", EEXIST}, {"ENODEV", ENODEV},
    {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"EINVAL", EINVAL}, {"EMFILE", EMFILE},
    {"ENOTTY", ENOTTY}, {"EFBIG", EFBIG},   {"ENOSPC", ENOSPC}, {"EROFS", EROFS},
    {"EPIPE", EPIPE},   {"EDQUOT", EDQUOT}, {"ELOOP", ELOOP},
};

int usage()
{
    fputs("usage: libc_texts strerror NAME | getopt OPTSTRING ARGV0 [ARGS...]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "strerror") == 0) {
        for (const ErrnoName &e : kErrnos) {
            if (strcmp(e.name, argv[2]) == 0) {
                puts(strerror(e.value));
                return 0;
            }
        }
        fprintf(stderr, "libc_texts: unknown errno name %s\n", argv[2]);
        return 2;
    }
    if (argc >= 4 && strcmp(argv[1], "getopt") == 0) {
        const char *optstring = argv[2];
        // The program's own argv from ARGV0 on, as getopt sees it in main.
        while (getopt(argc - 3, argv + 3, optstring) != -1) {
        }
        return 0;
    }
    return usage();
}
