/*
 * Answers with one constant HTML page whose script works on the visitor's device. The script takes
 * what follows "#" in the address, tests it against a fixed pattern, and then either fills in and
 * shows the link to the application or asks for a new invitation. Nothing in the page depends on
 * the request, so there is no state to share between threads.
 */
#include "home/join.h"

#include <string>

namespace vinu::home {
namespace {

// One self-contained document: inline style and script only, which is all the
// Content-Security-Policy below allows. The link stays hidden (its own
// display rule would otherwise override the hidden attribute) until the
// script has found a well-formed code.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Присоединяйтесь к своему кругу в VINU</title>
<style>
body { margin: 0; background: #faf3e8; color: #3b2a1e; font: 18px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
main { max-width: 620px; margin: 12vh auto 0; padding: 0 20px; }
h1 { font-size: 1.6em; line-height: 1.25; margin: 0 0 0.8em; }
.open { display: block; margin: 1.2em 0; padding: 16px; border-radius: 12px; background: #4a2f1d; color: #fff; text-align: center; text-decoration: none; font-weight: 600; }
.open[hidden] { display: none; }
.note { font-size: 0.85em; opacity: 0.8; }
</style>
</head>
<body>
<main>
<h1>Присоединяйтесь к своему кругу в VINU</h1>
<p id="status">Проверяем приглашение…</p>
<a id="open" class="open" href="#" hidden>Открыть VINU</a>
<p class="note">Приложение VINU нужно установить из пакета, который вы получили от администратора. Эта ссылка даёт доступ к комнате: передавайте её только тому, кому она предназначена.</p>
</main>
<script>
(function () {
  var code = location.hash.charAt(0) === "#" ? location.hash.slice(1) : location.hash;
  var status = document.getElementById("status");
  if (/^VINU[123]\.[A-Za-z0-9_-]{20,4096}$/.test(code)) {
    var open = document.getElementById("open");
    open.href = "vinu://join/" + code;
    open.hidden = false;
    status.textContent = "Передаём приглашение приложению VINU на этом устройстве…";
  } else {
    status.textContent = "В ссылке нет действительного приглашения. Попросите у участника комнаты новую ссылку или QR-код.";
  }
})();
</script>
</body>
</html>
)html";

}  // namespace

// The view points at a constant that lives as long as the program, so callers may keep it.
std::string_view JoinPage() { return kPage; }

// The parameter has no name because neither method nor query changes the answer.
http::Response serveJoin(const http::Request&) {
  http::Response res = http::WithBody(200, "text/html; charset=utf-8", std::string(kPage));
  res.headers.Set("Referrer-Policy", "no-referrer");
  // Style and script must stay inline: 'default-src none' would block them as separate files. The
  // gateway's test compares this exact text.
  res.headers.Set("Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; "
                  "frame-ancestors 'none'; form-action 'none'");
  return res;
}

}  // namespace vinu::home
