#pragma once

// libcurl as the web API client and the mail sender use it.

#include <curl/curl.h>

#include <atomic>
#include <memory>

// libcurl's process-wide start, once.
void Curl_Iniciar();

struct CurlDeleter
{
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;
using CurlLista = std::unique_ptr<curl_slist, CurlDeleter>;

// Runs the transfer as curl_easy_perform does. Once *cancelar turns true
// (checked at least every 100 ms, through name lookup, connection, TLS and
// transfer) the transfer stops with CURLE_ABORTED_BY_CALLBACK.
CURLcode Curl_Executar(CURL *c, const std::atomic<bool> *cancelar);
