/* The least a program can do for one status query: resolve, connect, send
 * "S", copy the reply. With -t it also prints the local time as seatwatch's
 * banner does. The benchmark measures it as the floor for peak memory. */
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int with_time = argc > 3 && strcmp(argv[1], "-t") == 0;
  const char* host = argv[1 + with_time];
  const char* port = argv[2 + with_time];
  if (with_time) {
    time_t now = time(NULL);
    fputs(asctime(localtime(&now)), stdout);
  }
  struct addrinfo hints, *list;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &list) != 0) return 1;
  int fd = socket(list->ai_family, list->ai_socktype, 0);
  if (fd < 0 || connect(fd, list->ai_addr, list->ai_addrlen) != 0) return 1;
  freeaddrinfo(list);
  if (send(fd, "S", 1, 0) != 1) return 1;
  char buf[512];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) fwrite(buf, 1, (size_t)n, stdout);
  close(fd);
  return 0;
}
