#pragma once

// Servers on loopback that leave the client waiting, for tests of what the
// window does while a server does not answer:
//
// - ServidorMudo listens and never takes a connection: the system completes
//   the client's connection, whatever the client sends waits unanswered.
// - ServidorStatusTravado answers the connect step of the status server
//   ("NO_AR", "STATUS") and, before its "STATUS" reply, fills its own queue
//   of connections, so every later connection attempt (the polling
//   thread's) stays in its handshake until liberar().

#include <QByteArray>
#include <QRandomGenerator>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace guiteste {

// A listening socket on 127.0.0.1 with a free port (0: any, otherwise the
// port asked for).
inline int escutar(int fila, int &porta)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(porta));
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, fila) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        if (fd >= 0)
            ::close(fd);
        porta = 0;
        return -1;
    }
    porta = ntohs(a.sin_port);
    return fd;
}

class ServidorMudo
{
public:
    // abaixoDe10000: a port the web API can hand out in four digits (the
    // mail server's).
    explicit ServidorMudo(bool abaixoDe10000 = false)
    {
        for (int tentativa = 0; tentativa < 200 && FFd < 0; ++tentativa) {
            FPorta = abaixoDe10000 ? 2000 + int(QRandomGenerator::global()->bounded(8000)) : 0;
            FFd = escutar(16, FPorta);
        }
    }
    ~ServidorMudo()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    ServidorMudo(const ServidorMudo &) = delete;
    ServidorMudo &operator=(const ServidorMudo &) = delete;

    int porta() const { return FPorta; }
    // A client's connection waits to be taken.
    bool conectado() const
    {
        pollfd p{FFd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int FFd = -1;
    int FPorta = 0;
};

class ServidorStatusTravado
{
public:
    ServidorStatusTravado()
    {
        FFd = escutar(0, FPorta = 0);
        if (::pipe2(FAcordar, O_CLOEXEC | O_NONBLOCK) != 0)
            FAcordar[0] = FAcordar[1] = -1;
        FLaco = std::thread([this] { laco(); });
    }
    ~ServidorStatusTravado()
    {
        FFim = true;
        acordar();
        FLaco.join();
        for (int fd : FClientes)
            ::close(fd);
        for (int fd : FEnchimento)
            ::close(fd);
        for (int fd : {FFd, FAcordar[0], FAcordar[1]})
            if (fd >= 0)
                ::close(fd);
    }
    ServidorStatusTravado(const ServidorStatusTravado &) = delete;
    ServidorStatusTravado &operator=(const ServidorStatusTravado &) = delete;

    int porta() const { return FPorta; }
    // Connect steps answered so far.
    int atendidos() const { return FAtendidos; }
    // Connections take their turn again until the next "STATUS".
    void liberar()
    {
        FLiberar = true;
        acordar();
    }

private:
    void acordar() const
    {
        const char c = 0;
        [[maybe_unused]] const auto n = ::write(FAcordar[1], &c, 1);
    }

    // Connects to ourselves without being taken: with a queue of length 0
    // one such connection fills it and every later attempt is dropped.
    void travar()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(FPorta));
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 5000);
        FEnchimento.push_back(fd);
        FTravado = true;
    }

    void atender(int fd, std::vector<int> &fechar)
    {
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            fechar.push_back(fd);
            return;
        }
        QByteArray &pendente = FEntradas[fd];
        pendente.append(buf, n);
        int fim;
        while ((fim = pendente.indexOf('\n')) >= 0) {
            const QByteArray linha = pendente.left(fim).trimmed();
            pendente.remove(0, fim + 1);
            QByteArray resposta;
            if (linha == "NO_AR") {
                resposta = "OK\r\n";
            } else if (linha == "STATUS") {
                travar();
                ++FAtendidos;
                resposta = "OK|0|1\r\n";
            }
            // Anything else (the polling thread's "INFO|") stays unanswered.
            if (!resposta.isEmpty())
                [[maybe_unused]] const auto w = ::write(fd, resposta.constData(), size_t(resposta.size()));
        }
    }

    void laco()
    {
        while (!FFim) {
            if (FLiberar.exchange(false) && FTravado) {
                // Takes whatever waits in the queue (our own filler first).
                for (int fd : FEnchimento)
                    ::close(fd);
                FEnchimento.clear();
                FTravado = false;
            }
            std::vector<pollfd> ps;
            ps.push_back({FAcordar[0], POLLIN, 0});
            ps.push_back({FFd, short(FTravado ? 0 : POLLIN), 0});
            for (int fd : FClientes)
                ps.push_back({fd, POLLIN, 0});
            if (::poll(ps.data(), nfds_t(ps.size()), 200) <= 0)
                continue;
            if (ps[0].revents) {
                char c[64];
                while (::read(FAcordar[0], c, sizeof c) > 0) {
                }
            }
            if (!FTravado && (ps[1].revents & POLLIN)) {
                const int c = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    FClientes.push_back(c);
            }
            std::vector<int> fechar;
            for (size_t i = 2; i < ps.size(); ++i)
                if (ps[i].revents)
                    atender(ps[i].fd, fechar);
            for (int fd : fechar) {
                ::close(fd);
                FEntradas.erase(fd);
                std::erase(FClientes, fd);
            }
        }
    }

    int FFd = -1;
    int FPorta = 0;
    int FAcordar[2] = {-1, -1};
    std::thread FLaco;
    std::atomic<bool> FFim{false};
    std::atomic<bool> FLiberar{false};
    std::atomic<int> FAtendidos{0};
    bool FTravado = false;
    std::vector<int> FClientes;
    std::vector<int> FEnchimento;
    std::map<int, QByteArray> FEntradas;
};

} // namespace guiteste
