/* with_input [--pipe] FILE PROGRAM [ARG...]: runs PROGRAM with FILE as its
 * standard input. The benchmark runs commands without a shell, so a request
 * body needs this to reach the program; the floor pays it too.
 *
 * Without --pipe, PROGRAM replaces this process and keeps its standard
 * output. With --pipe, PROGRAM's standard output is a pipe that this process
 * drains as the bytes come, in reads of at most 16 KiB that it drops, as a
 * web server reads a CGI program's page; it ends when PROGRAM has ended and
 * the pipe is empty, with PROGRAM's exit status. */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int Usage(void) {
  fprintf(stderr, "usage: with_input [--pipe] FILE PROGRAM [ARG...]\n");
  return 2;
}

/* Starts the program with the pipe's write end as its standard output and
 * reads the other end until every writer has closed it. */
static int RunDrainingOutput(char **program) {
  int ends[2];
  if (pipe(ends) < 0) {
    perror("with_input: pipe");
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  pid_t child;
  int error = posix_spawn(&child, program[0], &actions, NULL, program, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (error != 0) {
    fprintf(stderr, "with_input: %s: %s\n", program[0], strerror(error));
    return 127;
  }

  static char buffer[16 * 1024];
  for (;;) {
    ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(ends[0]);

  int status;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("with_input: waitpid");
      return 2;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int main(int argc, char **argv) {
  int drain = argc > 1 && strcmp(argv[1], "--pipe") == 0;
  if (argc < 3 + drain) return Usage();
  const char *input = argv[1 + drain];
  char **program = argv + 2 + drain;

  int fd = open(input, O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) {
    perror(input);
    return 2;
  }
  if (fd != 0) close(fd);
  if (drain) return RunDrainingOutput(program);
  execv(program[0], program);
  perror(program[0]);
  return 127;
}
