#include "services/Curl.h"

#include <mutex>
#include <set>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The sockets libcurl holds open for one transfer.
struct Soquetes
{
    std::mutex guarda;
    std::set<curl_socket_t> abertos;

    static int aoAbrir(void *p, curl_socket_t fd, curlsocktype)
    {
        auto *s = static_cast<Soquetes *>(p);
        std::lock_guard<std::mutex> l(s->guarda);
        s->abertos.insert(fd);
        return CURL_SOCKOPT_OK;
    }

    static int aoFechar(void *p, curl_socket_t fd)
    {
        auto *s = static_cast<Soquetes *>(p);
        {
            std::lock_guard<std::mutex> l(s->guarda);
            s->abertos.erase(fd);
        }
        return ::close(fd);
    }

    // Whatever libcurl still would say on them (a protocol's goodbye, whose
    // answer it waits for) fails at once.
    void derrubar()
    {
        std::lock_guard<std::mutex> l(guarda);
        for (curl_socket_t fd : abertos)
            ::shutdown(fd, SHUT_RDWR);
    }
};

} // namespace

void Curl_Iniciar()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode Curl_Executar(CURL *c, const std::atomic<bool> *cancelar)
{
    if (!cancelar)
        return curl_easy_perform(c);
    // The multi interface returns to us between its steps; the easy one
    // would block until libcurl's own time limits. Declared before the multi
    // handle: its connections close (through aoFechar) before it goes.
    Soquetes soquetes;
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &Soquetes::aoAbrir);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &soquetes);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &Soquetes::aoFechar);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &soquetes);
    CURLcode resultado = CURLE_ABORTED_BY_CALLBACK;
    {
        std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> m(curl_multi_init(), &curl_multi_cleanup);
        if (!m || curl_multi_add_handle(m.get(), c) != CURLM_OK) {
            resultado = CURLE_OUT_OF_MEMORY;
        } else {
            for (;;) {
                if (cancelar->load()) {
                    resultado = CURLE_ABORTED_BY_CALLBACK;
                    soquetes.derrubar();
                    break;
                }
                int ativos = 0;
                if (curl_multi_perform(m.get(), &ativos) != CURLM_OK) {
                    resultado = CURLE_FAILED_INIT;
                    break;
                }
                bool fim = false;
                int restantes = 0;
                while (CURLMsg *msg = curl_multi_info_read(m.get(), &restantes)) {
                    if (msg->msg == CURLMSG_DONE) {
                        resultado = msg->data.result;
                        fim = true;
                    }
                }
                if (fim || ativos == 0)
                    break;
                curl_multi_poll(m.get(), nullptr, 0, 100, nullptr);
            }
            curl_multi_remove_handle(m.get(), c);
        }
    }
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, nullptr);
    return resultado;
}
