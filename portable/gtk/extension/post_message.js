// A script message handler's postMessage, as the web process extension
// installs it in every frame (frames.cpp evaluates this file and calls the
// function it yields with the secret, the handler and the frame's report).
// A text body travels as one text, the secret, the frame's report and the
// body in a row; any other body as an object.  The secret and WebKit's own
// postMessage stay in the closure, out of the page's reach.
(function (secret, handler, frame) {
  const post = handler.postMessage.bind(handler);
  return function postMessage(body) {
    if (typeof body === "string")
      return post(secret + frame() + body);
    return post({ k: secret, f: frame(), body: body });
  };
})
