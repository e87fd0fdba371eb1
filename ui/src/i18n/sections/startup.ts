import { section } from "../define";

export const startup = section({
  en: {
    loading: "Checking local data…",
    title: "Local data needs attention",
    reason: {
      vaultKey:
        "The local credential key (vault.key) is missing or unusable. Restore the key that belongs to this hosts.db from your backup.",
      storage:
        "The host database could not be opened. Check that the data directory is readable and writable and that the database is accessible.",
      dataDirectory:
        "Tarnwick could not locate its data directory. Check that your operating system profile is accessible.",
      unavailable: "Tarnwick could not check local data. Retry, or close and reopen Tarnwick if this continues.",
    },
    directory: "Local data directory",
    copy: "Copy path",
    copied: "Path copied",
    selected: "Path selected. Use your system copy shortcut.",
    keepFiles:
      "Keep the existing files. If you need to replace the database, close Tarnwick first and restore hosts.db and vault.key from the same backup.",
    tryAgain: "If you need to restore a backup, close Tarnwick first and keep a copy of the existing files.",
    retry: "Check again",
    checking: "Checking…",
  },
  zh: {
    loading: "正在检查本机数据…",
    title: "暂时无法打开本机数据",
    reason: {
      vaultKey: "本机凭据密钥（vault.key）缺失或无法使用。请从备份中恢复与当前 hosts.db 配套的密钥。",
      storage: "无法打开主机数据库。请确认数据目录可读写，并且数据库文件可以正常访问。",
      dataDirectory: "Tarnwick 找不到自己的数据目录。请确认当前系统用户的配置目录可以正常访问。",
      unavailable: "Tarnwick 无法检查本机数据。请重试；如果问题持续出现，请关闭后重新打开 Tarnwick。",
    },
    directory: "本机数据目录",
    copy: "复制路径",
    copied: "路径已复制",
    selected: "路径已选中，请使用系统的复制快捷键。",
    keepFiles: "请保留现有文件。如需替换数据库，请先关闭 Tarnwick，再从同一份备份中同时恢复 hosts.db 和 vault.key。",
    tryAgain: "如需恢复备份，请先关闭 Tarnwick，并为现有文件另存一份副本。",
    retry: "重新检查",
    checking: "正在检查…",
  },
});
