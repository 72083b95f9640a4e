// The texts of the headless host's screens: the token, one page at a time, its dialogs.

import type { TextTable } from "../i18n/tables";

export const hostTextsZh: TextTable = {
  "serve.needToken": "此地址需要令牌：请打开 quillo-serve 打印的地址",
  "serve.busy": "另一个页面正在使用此 quillo-serve。",
  "serve.takeOver": "在此页面接管",
  "serve.taken": "另一个页面已接管此 quillo-serve，本页已停止。",
  "serve.chooseFile": "选择文件",
  "serve.folderPrompt": "输入文件夹路径",
  "serve.uploading": "正在上传 {name}：{percent}%",
  "serve.linkLost": "与 quillo-serve 的连接已断开：终端已停止，输入不会发送。正在重试连接…",
};

export const hostTextsEn: TextTable = {
  "serve.needToken": "this address needs its token: open the address that quillo-serve printed",
  "serve.busy": "Another page is using this quillo-serve.",
  "serve.takeOver": "Take over here",
  "serve.taken": "Another page took over this quillo-serve; this page has stopped.",
  "serve.chooseFile": "Choose a file",
  "serve.folderPrompt": "Enter the folder path",
  "serve.uploading": "Uploading {name}: {percent}%",
  "serve.linkLost": "The link to quillo-serve is lost: terminals are stopped and input is not sent. Trying to reconnect…",
};
