import { section } from "../define";

export const route = section({
  en: {
    title: "SSH connection route",
    waiting: "Waiting for connection…",
    hop: (hop: number, total: number) => `Hop ${hop} of ${total}`,
    stages: {
      dns: "Resolving address",
      tcp: "Opening TCP connection",
      tunnel: "Opening tunnel through jump host",
      handshake: "SSH handshake",
      hostKey: "Verifying host key",
      authentication: "Authenticating",
      authenticated: "Authenticated",
      terminal: "Opening terminal",
    },
  },
  zh: {
    title: "SSH 连接路径",
    waiting: "等待建立连接…",
    hop: (hop: number, total: number) => `第 ${hop} 跳，共 ${total} 跳`,
    stages: {
      dns: "正在解析地址",
      tcp: "正在建立 TCP 连接",
      tunnel: "正在通过跳板机建立隧道",
      handshake: "SSH 握手",
      hostKey: "正在验证主机密钥",
      authentication: "正在认证",
      authenticated: "认证成功",
      terminal: "正在打开终端",
    },
  },
});
