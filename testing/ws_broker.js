#!/usr/bin/node
// A tunnel broker on Node's ws (Debian's node-ws), with the heartbeat ws documents: a ping every
// HEARTBEAT seconds, and the connection terminated when the last ping got no pong by the next
// (or, with --pong-wait, within that many seconds, the beats waiting meanwhile). It
// accepts one tunnel, acknowledges its handshake frame, sends REQUESTS GETs of PATH at once and
// prints one line per event:
//   listening PORT
//   answer ID STATUS      each "http.response" as it comes
//   pong FRAMES SECONDS   each heartbeat's pong: the messages that came between its ping and it,
//                         and the time it took
//   terminated            a ping got no pong by the next beat: the tunnel is cut
//   ended CODE            the connection ended otherwise
//   done                  every answer came
// Run by node; ws is Debian's (/usr/share/nodejs), which a node not built by Debian does not search.
'use strict';
const WebSocket = (() => {
  try {
    return require('ws');
  } catch {
    return require('/usr/share/nodejs/ws');
  }
})();

const args = { requests: 0, path: '/', heartbeat: 0.5, 'pong-wait': 0 };
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  args[name] = name === 'path' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
const pongWait = (args['pong-wait'] || args.heartbeat) * 1000;
const say = (line) => process.stdout.write(line + '\n');
const answerHead = /^\{"type":"http\.response","requestId":"([^"]*)","statusCode":([0-9]+)/;

const server = new WebSocket.Server({ host: '127.0.0.1', port: 0, maxPayload: 0 }, () => {
  say(`listening ${server.address().port}`);
});
server.on('connection', (ws) => {
  let handshaken = false;
  let answers = 0;
  let messages = 0;
  let pingAt = null;
  let pongTimer = null;
  let messagesAtPing = 0;
  let beat = null;
  ws.on('pong', () => {
    clearTimeout(pongTimer);
    if (pingAt !== null) {
      const seconds = Number(process.hrtime.bigint() - pingAt) / 1e9;
      say(`pong ${messages - messagesAtPing} ${seconds.toFixed(3)}`);
      pingAt = null;
    }
  });
  ws.on('message', (data) => {
    const text = data.toString('utf8', 0, Math.min(data.length, 300));
    if (!handshaken) {
      handshaken = true;
      ws.send(JSON.stringify({ type: 'handshake.ack', publicUrl: null }));
      for (let i = 0; i < args.requests; ++i) {
        ws.send(JSON.stringify({ type: 'http.request', requestId: `r${i}`, method: 'GET', path: args.path,
                                 query: '', headers: {}, bodyLength: 0 }));
      }
      beat = setInterval(() => {
        if (pingAt !== null) return;
        pingAt = process.hrtime.bigint();
        messagesAtPing = messages;
        ws.ping();
        pongTimer = setTimeout(() => {
          say('terminated');
          clearInterval(beat);
          ws.terminate();
        }, pongWait);
      }, args.heartbeat * 1000);
      return;
    }
    ++messages;
    const answer = answerHead.exec(text);
    if (!answer) return;
    ++answers;
    say(`answer ${answer[1]} ${answer[2]}`);
    if (answers === args.requests) {
      say('done');
      clearInterval(beat);
      clearTimeout(pongTimer);
      ws.close();
    }
  });
  ws.on('close', (code) => {
    clearInterval(beat);
    clearTimeout(pongTimer);
    if (answers < args.requests) say(`ended ${code}`);
    server.close();
  });
});
