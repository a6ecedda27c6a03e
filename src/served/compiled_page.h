// The built page (frontend/dist) compiled into the command-line program, for `serve`. Its
// definition is generated at build time from the page's files (cmake/embed_page.cmake) and
// linked into tesk-ipchange only; tests hand the server files of their own.
#pragma once

#include "served/page_server.h"

namespace tesk::app {

// Every file of the built page, keyed by its path below the page's folder ("index.html",
// "assets/index-1a2b.js"), each with its Content-Type.
PageFiles compiledPage();

}  // namespace tesk::app
