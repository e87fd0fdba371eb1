// The keyboard-interactive prompt dialog.
import { section } from "../define";

export const sshPrompt = section({
  en: {
    title: "SSH authentication",
    hop: (hop: number, total: number) => `Hop ${hop} of ${total}`,
    pending: (n: number) => `${n} authentication requests waiting`,
    answer: (i: number) => `Response ${i}`,
    submit: "Send to server",
    cancel: "Cancel connection",
    sendError: "Could not answer this authentication request. Check whether the connection is still open.",
  },
  zh: {
    title: "SSH 身份验证",
    hop: (hop: number, total: number) => `第 ${hop} 跳，共 ${total} 跳`,
    pending: (n: number) => `${n} 个身份验证请求等待处理`,
    answer: (i: number) => `回答 ${i}`,
    submit: "发送给服务器",
    cancel: "取消连接",
    sendError: "无法提交验证，请检查连接是否仍然有效。",
  },
});
