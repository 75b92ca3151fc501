/* with_input FILE PROGRAM [ARG...]: runs PROGRAM with FILE as its standard
 * input, in this same process. The benchmark runs commands without a shell,
 * so a request body needs this to reach the program; the floor pays it too. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: with_input FILE PROGRAM [ARG...]\n");
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) {
    perror(argv[1]);
    return 2;
  }
  if (fd != 0) close(fd);
  execv(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
