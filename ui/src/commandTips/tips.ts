// The built-in read-only Linux commands, by category, with their texts in both languages, and the
// search over them.

export type TipCategory = "logs" | "system" | "files" | "dev" | "kubernetes" | "k3s" | "docker";
export type CommandCategory = "logs" | "system" | "files" | "dev";
export type ComponentCategory = "kubernetes" | "k3s" | "docker";

export const COMMAND_CATEGORIES: readonly CommandCategory[] = ["logs", "system", "files", "dev"];
export const COMPONENT_CATEGORIES: readonly ComponentCategory[] = ["kubernetes", "k3s", "docker"];
export const TIP_CATEGORIES: readonly TipCategory[] = [...COMMAND_CATEGORIES, ...COMPONENT_CATEGORIES];

export interface TipText {
  title: string;
  detail: string;
}

export interface CommandTip {
  category: TipCategory;
  command: string;
  en: TipText;
  zh: TipText;
}

/** Extra words a component category is found by. */
export const CATEGORY_SEARCH_WORDS: Partial<Record<TipCategory, string>> = {
  kubernetes: "kubernetes k8s 集群",
  k3s: "k3s 轻量集群",
  docker: "docker 容器",
};

function tip(category: TipCategory, command: string, en: [string, string], zh: [string, string]): CommandTip {
  return { category, command, en: { title: en[0], detail: en[1] }, zh: { title: zh[0], detail: zh[1] } };
}

export const COMMAND_TIPS: readonly CommandTip[] = [
  tip("logs", "tail -n 80 -- ./app.log",
    ["Read the latest log lines", "Show the last 80 lines of a log file."],
    ["查看最新日志", "显示日志文件的最后 80 行。"]),
  tip("logs", "grep -Einm 100 -- 'error|fatal|exception|failed|timeout' ./app.log",
    ["Find errors in a log file", "Ignore letter case and show up to 100 matching lines with line numbers."],
    ["查找日志中的错误", "忽略大小写，带行号显示最多 100 条匹配行。"]),
  tip("logs", "tail -n 50 -F -- ./app.log",
    ["Follow a log file", "Show the last 50 lines and follow new output. Press Ctrl+C to stop."],
    ["持续跟踪日志", "显示最后 50 行并持续输出新内容，按 Ctrl+C 停止。"]),
  tip("logs", "journalctl --since '30 min ago' -p warning -n 100 --no-pager",
    ["Check recent system warnings", "On systemd, show up to 100 warnings or more severe messages from the last 30 minutes."],
    ["查看近期系统警告", "在 systemd 系统上显示最近 30 分钟内最多 100 条警告及更严重的消息。"]),
  tip("logs", "journalctl -u my-app.service -n 80 --no-pager",
    ["Read one service’s logs", "Replace my-app.service with the real unit name to show its latest 80 entries."],
    ["查看单个服务日志", "把 my-app.service 换成实际的单元名，显示其最新 80 条记录。"]),
  tip("system", "systemctl --no-pager status my-app.service",
    ["Check a service’s status", "Check whether a systemd service is running and see recent exit details."],
    ["查看服务状态", "检查 systemd 服务是否在运行，并查看最近的退出信息。"]),
  tip("system", "df -h",
    ["Check free disk space", "Show available space and usage for mounted filesystems."],
    ["查看磁盘剩余空间", "显示已挂载文件系统的可用空间与使用率。"]),
  tip("system", "free -h",
    ["Check memory", "Look at the available column to estimate how much memory can still be used."],
    ["查看内存", "看 available 一列，估算还能使用多少内存。"]),
  tip("system", "uptime",
    ["Check uptime and load", "Show uptime and load averages over the last 1, 5 and 15 minutes."],
    ["查看运行时间与负载", "显示运行时长以及最近 1、5、15 分钟的平均负载。"]),
  tip("system", "ss -ltn",
    ["Check listening ports", "List the current server’s listening TCP addresses and ports."],
    ["查看监听端口", "列出当前服务器正在监听的 TCP 地址与端口。"]),
  tip("files", "pwd",
    ["Check the current directory", "See your shell’s location before working with files."],
    ["查看当前目录", "操作文件前先确认 shell 所在位置。"]),
  tip("files", "ls -lah -- .",
    ["List files in this directory", "Show hidden files, sizes, and permissions."],
    ["列出当前目录文件", "显示隐藏文件、大小与权限。"]),
  tip("files", "ls -ld -- ./app.log",
    ["Inspect file permissions and owner", "Show the specified path’s permissions, owner, and type."],
    ["查看文件权限与属主", "显示指定路径的权限、属主和类型。"]),
  tip("files", "head -n 80 -- ./app.log",
    ["Preview the start of a text file", "Print the first 80 lines of a config or log file."],
    ["预览文本文件开头", "输出配置或日志文件的前 80 行。"]),
  tip("dev", "command -v node",
    ["Check if a command is available", "Replace node with the command you need. If available, the shell prints its path or name."],
    ["检查命令是否可用", "把 node 换成需要的命令；可用时 shell 会输出其路径或名称。"]),
  tip("dev", "git --no-pager log -5 --oneline",
    ["Read recent commits", "Show the last five commits in the current Git project."],
    ["查看最近提交", "显示当前 Git 项目最近的五次提交。"]),
  tip("dev", "git --no-optional-locks --no-pager diff --stat --no-ext-diff",
    ["Summarize unstaged changes", "List changed files and line counts before testing."],
    ["汇总未暂存的改动", "测试前列出改动的文件与行数。"]),
  tip("kubernetes", "kubectl config current-context",
    ["Check the current context", "Show the context kubectl is configured to use."],
    ["查看当前上下文", "显示 kubectl 当前使用的上下文。"]),
  tip("kubernetes", "kubectl get nodes",
    ["Check node status", "Check node readiness and Kubernetes versions."],
    ["查看节点状态", "检查节点是否就绪以及 Kubernetes 版本。"]),
  tip("kubernetes", "kubectl get pods -n my-namespace -o wide",
    ["List Pods in a namespace", "Check status, restart counts, and assigned nodes."],
    ["列出命名空间中的 Pod", "查看状态、重启次数和所在节点。"]),
  tip("kubernetes", "kubectl describe pod my-pod -n my-namespace",
    ["Inspect a Pod and its events", "Look for scheduling, image pull, or probe problems."],
    ["查看 Pod 及其事件", "排查调度、镜像拉取或探针问题。"]),
  tip("kubernetes", "kubectl logs -n my-namespace my-pod -c my-container --tail=100",
    ["Read recent container logs", "Show the last 100 log lines for the selected container."],
    ["查看容器最近日志", "显示所选容器的最后 100 行日志。"]),
  tip("kubernetes", "kubectl logs -n my-namespace my-pod -c my-container --previous --tail=100",
    ["Read logs from before a restart", "Check the prior container instance’s last lines if those logs are available."],
    ["查看重启前的日志", "在日志仍可用时查看上一个容器实例的最后几行。"]),
  tip("kubernetes", "kubectl get events -n my-namespace --field-selector type=Warning --sort-by=.metadata.creationTimestamp",
    ["Check namespace warnings", "List Warning events sorted by creation time."],
    ["查看命名空间警告", "按创建时间排序列出 Warning 事件。"]),
  tip("kubernetes", "kubectl rollout status deployment/my-app -n my-namespace --watch=false",
    ["Check deployment rollout status", "Show the current Deployment rollout status without waiting for completion."],
    ["查看部署发布状态", "显示 Deployment 当前的发布状态，不等待完成。"]),
  tip("k3s", "k3s --version",
    ["Check the K3s version", "Show the version of K3s installed on this node."],
    ["查看 K3s 版本", "显示本节点安装的 K3s 版本。"]),
  tip("k3s", "k3s kubectl get nodes",
    ["Check K3s node status", "Check node readiness using the kubectl bundled with K3s."],
    ["查看 K3s 节点状态", "用 K3s 自带的 kubectl 检查节点是否就绪。"]),
  tip("k3s", "k3s kubectl get pods -n kube-system",
    ["Check K3s system Pods", "See status and restart counts for Pods in kube-system."],
    ["查看 K3s 系统 Pod", "查看 kube-system 中 Pod 的状态和重启次数。"]),
  tip("k3s", "systemctl --no-pager status k3s",
    ["Check the K3s server service", "Show the status of the default K3s server systemd service."],
    ["查看 K3s 服务端服务", "显示默认 K3s 服务端 systemd 服务的状态。"]),
  tip("k3s", "journalctl -u k3s -n 100 --no-pager",
    ["Read K3s server logs", "Show the last 100 journal entries for the default k3s service."],
    ["查看 K3s 服务端日志", "显示默认 k3s 服务最后 100 条日志记录。"]),
  tip("k3s", "journalctl -u k3s-agent -n 100 --no-pager",
    ["Read K3s agent logs", "On an agent node, show the last 100 entries for the default k3s-agent service."],
    ["查看 K3s agent 日志", "在 agent 节点上显示默认 k3s-agent 服务最后 100 条记录。"]),
  tip("docker", "docker ps -a",
    ["List all containers", "Show both running and stopped containers."],
    ["列出全部容器", "同时显示运行中和已停止的容器。"]),
  tip("docker", "docker logs --tail 100 my-container",
    ["Read Docker container logs", "Use a real container name or ID to show its last 100 log lines."],
    ["查看 Docker 容器日志", "使用实际的容器名或 ID，显示最后 100 行日志。"]),
  tip("docker", "docker stats --no-stream my-container",
    ["Take one container usage snapshot", "Sample CPU, memory, and other metrics for a running container."],
    ["获取一次容器资源快照", "采样运行中容器的 CPU、内存等指标。"]),
  tip("docker", "docker system df",
    ["Check Docker disk usage", "Summarize disk usage from images, containers, volumes, and build cache."],
    ["查看 Docker 磁盘占用", "汇总镜像、容器、卷和构建缓存占用的磁盘空间。"]),
  tip("docker", "docker compose ps --all",
    ["Check Compose service status", "List the current Compose project’s containers, including stopped ones."],
    ["查看 Compose 服务状态", "列出当前 Compose 项目的容器，包括已停止的。"]),
  tip("docker", "docker compose logs --tail 100 my-service",
    ["Read Compose service logs", "Use a real service name to show the last 100 lines from each service container."],
    ["查看 Compose 服务日志", "使用实际的服务名，显示每个服务容器的最后 100 行。"]),
];

export type CategoryChoice = "all" | TipCategory;

/** The tips listed for a category choice and a search text: every word must occur somewhere. */
export function searchTips(tips: readonly CommandTip[], category: CategoryChoice, search: string): CommandTip[] {
  const words = search.toLowerCase().split(/\s+/).filter((w) => w !== "");
  return tips.filter((t) => {
    if (category !== "all" && t.category !== category) return false;
    const haystack = [CATEGORY_SEARCH_WORDS[t.category] ?? "", t.command, t.zh.title, t.zh.detail, t.en.title, t.en.detail]
      .join(" ")
      .toLowerCase();
    return words.every((w) => haystack.includes(w));
  });
}
