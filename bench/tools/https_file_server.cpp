// Bench helper: a small HTTPS server on 127.0.0.1 that serves the files under
// a directory, one connection at a time, with Content-Length and
// "Connection: close". It is written in C++ over OpenSSL so that the server
// is never the slowest part of a download benchmark, and both clients (the
// updater and curl) meet the same server.
//
//   https_file_server CERT_PEM KEY_PEM ROOT_DIR PORT_FILE
//
// The chosen port is written to PORT_FILE once the socket listens. Ends on
// SIGTERM.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool ssl_write_all(SSL* ssl, const char* data, size_t count) {
  while (count > 0) {
    const int chunk = count > (1u << 30) ? (1 << 30) : static_cast<int>(count);
    const int written = SSL_write(ssl, data, chunk);
    if (written <= 0) return false;
    data += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

void answer_status(SSL* ssl, const char* status) {
  const std::string head = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ssl_write_all(ssl, head.data(), head.size());
}

// Request path to a file below root, or "" for anything that climbs out.
std::string file_for(const std::string& root, std::string path) {
  path = path.substr(0, path.find('?'));
  if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return "";
  return root + path;
}

void serve(SSL* ssl, const std::string& root) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return;
    request.append(buffer, static_cast<size_t>(got));
  }
  const size_t first_space = request.find(' ');
  const size_t second_space = request.find(' ', first_space + 1);
  if (request.rfind("GET ", 0) != 0 || second_space == std::string::npos) return answer_status(ssl, "400 Bad Request");
  const std::string name = file_for(root, request.substr(first_space + 1, second_space - first_space - 1));
  const int fd = name.empty() ? -1 : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    return answer_status(ssl, "404 Not Found");
  }
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(info.st_size) +
      "\r\nConnection: close\r\n\r\n";
  if (ssl_write_all(ssl, head.data(), head.size())) {
    std::vector<char> block(1 << 20);
    while (true) {
      const ssize_t got = ::read(fd, block.data(), block.size());
      if (got <= 0 || !ssl_write_all(ssl, block.data(), static_cast<size_t>(got))) break;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: https_file_server CERT_PEM KEY_PEM ROOT_DIR PORT_FILE\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, argv[2], SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  const std::string root = argv[3];

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("https_file_server: listen");
    return 1;
  }
  {
    // Written whole, then renamed: a reader never sees half a number.
    const std::string temporary = std::string(argv[4]) + ".tmp";
    std::ofstream(temporary) << ntohs(address.sin_port) << "\n";
    if (std::rename(temporary.c_str(), argv[4]) != 0) return 1;
  }

  while (true) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
      serve(ssl, root);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(connection);
  }
}
