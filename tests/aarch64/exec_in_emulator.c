// Preloaded (LD_PRELOAD) into every emulated process of the aarch64 test run. This x86_64 kernel
// cannot start an aarch64 program, and the run registers no binfmt_misc handler, so an exec of
// one (a fresh interpreter, `python -m ph_meter_sim` replacing itself with the simulator), or of a
// script whose interpreter is one (a console script), becomes an exec of the emulator running it
// in the arm64 root: the same process, the same arguments, the same environment with this
// library preloaded again (tests start some processes with an environment of their own, without
// it). Any other program starts as asked, without this library in its preload list.
//
// Built by scripts/test_aarch64.py with the emulator's path as EMULATOR and the root as ROOT.
// Python starts programs with execve and execv (subprocess, os.exec*), the two calls replaced
// here; nothing allocates, as the child of a vfork may run this.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#if !defined(EMULATOR) || !defined(ROOT)
#error "build with -DEMULATOR=\"/path/to/qemu-aarch64-static\" -DROOT=\"/path/to/arm64/root\""
#endif

extern char** environ;

enum { line_size = 256, most_arguments = 4096, most_variables = 4096 };

static int real_execve(const char* path, char* const argv[], char* const envp[]) {
  return (int)syscall(SYS_execve, path, argv, envp);
}

static int is_aarch64_program(const char* path) {
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return 0;
  Elf64_Ehdr header;
  ssize_t got = read(descriptor, &header, sizeof header);
  close(descriptor);
  return got == (ssize_t)sizeof header && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_machine == EM_AARCH64;
}

// The interpreter (and its one optional argument) of a script's "#!" line, as the kernel reads
// it: the words are cut out of `line` in place. Returns 0 when `path` is no such script.
static int read_interpreter_line(const char* path, char line[line_size], char** interpreter,
                                 char** argument) {
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return 0;
  ssize_t got = read(descriptor, line, line_size - 1);
  close(descriptor);
  if (got < 3 || line[0] != '#' || line[1] != '!') return 0;
  line[got] = '\0';
  line[strcspn(line, "\n")] = '\0';
  char* word = line + 2 + strspn(line + 2, " \t");
  if (*word == '\0') return 0;
  *interpreter = word;
  word += strcspn(word, " \t");
  *argument = NULL;
  if (*word != '\0') {
    *word++ = '\0';
    word += strspn(word, " \t");
    if (*word != '\0') *argument = word;
  }
  return 1;
}

static size_t count(char* const list[]) {
  size_t n = 0;
  while (list != NULL && list[n] != NULL) ++n;
  return n;
}

static const char preload_variable[] = "LD_PRELOAD=";

// `envp` without LD_PRELOAD, then `added` when it is not NULL.
static void environment_without_preload(char* const envp[], const char* added,
                                        const char* variables[most_variables]) {
  size_t n = 0;
  for (size_t i = 0; envp != NULL && envp[i] != NULL && n + 2 < most_variables; ++i) {
    if (strncmp(envp[i], preload_variable, sizeof preload_variable - 1) != 0) {
      variables[n++] = envp[i];
    }
  }
  if (added != NULL) variables[n++] = added;
  variables[n] = NULL;
}

// `path` run by the emulator: argv[0] stays what the caller gave (the program reads it as its
// own name), `prefix` holds what goes before the caller's further arguments.
static int exec_emulated(const char* const prefix[], size_t prefix_count, char* const argv[],
                         char* const envp[]) {
  size_t given = count(argv);
  if (prefix_count + given + 1 > most_arguments) {
    errno = E2BIG;
    return -1;
  }
  const char* arguments[most_arguments];
  size_t n = 0;
  for (size_t i = 0; i < prefix_count; ++i) arguments[n++] = prefix[i];
  for (size_t i = 1; i < given; ++i) arguments[n++] = argv[i];
  arguments[n] = NULL;
  char preload[sizeof preload_variable + PATH_MAX];
  Dl_info self;
  if (dladdr((void*)&is_aarch64_program, &self) == 0 || self.dli_fname == NULL ||
      strlen(self.dli_fname) >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(preload, preload_variable);
  strcat(preload, self.dli_fname);
  const char* variables[most_variables];
  environment_without_preload(envp, preload, variables);
  return real_execve(EMULATOR, (char* const*)arguments, (char* const*)variables);
}

// Programs of this machine start without LD_PRELOAD: this library is of no use to them, and
// their loader would complain about it.
static int exec_native(const char* path, char* const argv[], char* const envp[]) {
  const char* variables[most_variables];
  environment_without_preload(envp, NULL, variables);
  return real_execve(path, argv, (char* const*)variables);
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  const char* name = argv[0] != NULL ? argv[0] : path;
  if (is_aarch64_program(path)) {
    const char* prefix[] = {EMULATOR, "-L", ROOT, "-0", name, path};
    return exec_emulated(prefix, 6, argv, envp);
  }
  char line[line_size];
  char *interpreter, *argument;
  if (read_interpreter_line(path, line, &interpreter, &argument) &&
      is_aarch64_program(interpreter)) {
    const char* prefix[] = {EMULATOR, "-L", ROOT, "-0", interpreter, interpreter, argument, path};
    if (argument != NULL) return exec_emulated(prefix, 8, argv, envp);
    prefix[6] = path;
    return exec_emulated(prefix, 7, argv, envp);
  }
  return exec_native(path, argv, envp);
}

int execv(const char* path, char* const argv[]) { return execve(path, argv, environ); }
