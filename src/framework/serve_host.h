// ServeHost: the headless host. It serves the embedded page and the page protocol over
// loopback HTTP + WebSocket, so the page runs in any browser (the end-to-end tests drive
// it in headless Chromium) and on machines without a display.
//
// It binds 127.0.0.1 only. A random per-run token is required at the WebSocket upgrade
// (the page takes it from its address, "?token=…") and the upgrade's Origin must be the
// server's own; a plain GET of the socket's address tells a page whether its token is right.
//
// One page at a time, and what it opened lives with it: each page load names itself on its
// socket ("&page=…"). When the live page's socket closes and the same page is not back
// within 10 s, or another page load arrives after it, `on_page_gone` ends everything it
// opened before the new page gets the host. A second page while one is live is told "busy"
// and may take over, which ends the first page's sessions and tells that page "taken".
//
// Byte-stream pieces (binary payloads, see Application::Emit) reach the page as binary frames (see
// EventQueue), so terminal output costs the browser no text or base64 decoding; other
// events go as JSON text frames {"t":"ev","b":[…]}. Both in one order.
//
// Dialogs are the page's (PageDialogs): uploads under /_quillo/upload, downloads under
// /_quillo/download. Only with `test_endpoints` are there more endpoints under /_quillo/
// (window state, scripted dialog answers, used before the page's while any are queued,
// simulated drops, closing the window), and they want "Authorization: Bearer <token>";
// without it they answer 404.
//
// Thread safety: as Application. The io thread running Run is the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/application.h"

namespace quillo::framework {

struct ServeOptions {
  std::uint16_t port = 0;  // 0: any free port
  bool test_endpoints = false;
  // Events per WebSocket message, at most (one larger event goes alone). The browser takes
  // many messages of this size faster than a few large ones.
  std::size_t event_batch_bytes = 64 << 10;
};

class ServeHost : public Application {
 public:
  ServeHost(ApplicationOptions opts, ServeOptions serve);
  ~ServeHost() override;

  // Binds the listener; after this, Address and Token are known.
  base::Status Listen();
  // "http://127.0.0.1:PORT/?token=TOKEN", the address to open.
  std::string PageAddress() const;
  std::uint16_t Port() const;
  const std::string& Token() const;

  Window* CreateWindow(const WindowOptions& opts) override;
  base::Status Run() override;
  void Quit() override;
  void RunOnUi(std::function<void()> fn) override;
  Dialogs& dialogs() override;

  struct Impl;

 protected:
  void PostEvent(std::string piece) override;
  void PostStreamPiece(std::string_view name, std::string_view bytes) override;
  void WindowCommand(Window* from, std::string_view op) override;
  void LaunchUrl(const std::string& url) override;
  void SetClipboardText(const std::string& text) override;
  void ClipboardText(Selection which, std::function<void(std::string)> done) override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::framework
