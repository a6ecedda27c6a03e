// Chinese texts of the page; the key set must stay identical to the English one.
export default {
  login: {
    title: 'TESK更换公网IP',
    username: '用户名',
    password: '密码',
    loginButton: '登录',
    loginFailed: '登录失败',
  },
  common: {
    logout: '登出',
    success: '成功',
    error: '错误',
    loading: '加载中...',
    back: '返回',
    failed: '失败',
  },
  locale: {
    switchToChinese: '切换到中文',
    switchToEnglish: '切换到英文',
  },
  ipchange: {
    // The subtitle stays English in both languages on purpose.
    subtitle: 'IP Change Tool',
  },
}
