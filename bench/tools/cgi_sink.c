// The upload sink of the large-body benchmark: reads its whole standard input (the request
// body) in 64 KiB reads and answers with the number of bytes read, so the harness can check
// that every byte of the upload reached the program.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

int main(void) {
  static char buffer[65536];
  long long total = 0;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      total += n;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      fputs("Status: 500 Read Error\r\nContent-Type: text/plain\r\n\r\nread error\n", stdout);
      return 1;
    }
  }
  printf("Content-Type: text/plain\r\n\r\n%lld\n", total);
  return fflush(stdout) == 0 ? 0 : 1;
}
