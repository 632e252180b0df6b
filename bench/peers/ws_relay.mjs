// A minimal WebSocket-to-TCP bridge on Node's ws, as a user would write one: every WebSocket
// connection gets its own TCP connection to the backend, and binary messages and TCP bytes are
// piped both ways with the streams' own back-pressure.
//   node ws_relay.mjs LISTEN_PORT BACKEND_PORT
import net from 'node:net';
import { WebSocketServer, createWebSocketStream } from 'ws';

const [listenPort, backendPort] = process.argv.slice(2).map(Number);
const server = new WebSocketServer({ host: '127.0.0.1', port: listenPort, backlog: 1024 });

server.on('connection', (ws) => {
  const backend = net.connect({ host: '127.0.0.1', port: backendPort });
  backend.setNoDelay(true);
  const client = createWebSocketStream(ws);
  const end = () => {
    client.destroy();
    backend.destroy();
  };
  client.on('error', end).on('close', end);
  backend.on('error', end).on('close', end);
  client.pipe(backend).pipe(client);
});
server.on('listening', () => console.log(server.address().port));
