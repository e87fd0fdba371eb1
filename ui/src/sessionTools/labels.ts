// Labels that read the same in every language: protocol and option names, not words.

export const CPU_LABEL = "CPU";
export const SOCKS_HINT = "socks5://127.0.0.1";
export const SOCKS_START = "SOCKS5 (-D)";
