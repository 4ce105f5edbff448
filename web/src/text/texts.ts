// Every text the pages show, in one table. Components refer to T.<key>; no
// Chinese text is written anywhere else in the front end.

export const T = {
  productName: "Brindlewick 栖岚作坊",

  navHome: "首页",
  navStudio: "工作室",
  navFlow: "工作流",
  navLibrary: "资源库",
  navSettings: "设置",
  navAccount: "账户",

  homeTitle: "欢迎使用 Brindlewick 栖岚作坊",
  homeIntro: "在本机用生成式模型制作短视频：工作流编辑、时间线工作室与资源库。",
  studioTitle: "工作室",
  flowTitle: "工作流",
  libraryTitle: "资源库",
  accountTitle: "账户",
  comingSoon: "此页面即将推出。",

  settingsTitle: "设置",
  dataHomeSection: "数据目录（模型与产物）",
  dataHomeCurrent: "当前生效：",
  dataHomeDefault: "默认位置：",
  dataHomeUnknown: "-",
  dataHomePlaceholder: "留空使用默认目录，或填写例如 D:/Brindlewick",
  dataHomeRestartNote: "修改后需重启应用才生效",
  dataHomePick: "选择目录",
  dataHomeSave: "保存",
  dataHomePickTitle: "选择数据目录（模型与产物都放这里，建议选空间充足的盘）",
  dataHomeSaved: "已保存，重启应用后生效（新目录下需要重新下载模型，旧目录不会被自动迁移）",
  dataHomeReset: "已恢复默认目录，重启应用后生效",

  updateSection: "软件更新",
  currentVersionPrefix: "当前 v",

  bridgeMissing: "未连接到 Brindlewick 后端",
} as const;

export type TextKey = keyof typeof T;
