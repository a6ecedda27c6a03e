// English texts of the page. English is also where any key missing from
// another language is looked up, so every key lives here first.
export default {
  login: {
    title: 'TESK Public IP Change',
    username: 'Username',
    password: 'Password',
    loginButton: 'Login',
    loginFailed: 'Login failed',
  },
  common: {
    logout: 'Logout',
    success: 'Success',
    error: 'Error',
    loading: 'Loading...',
    back: 'Back',
    failed: 'Failed',
  },
  locale: {
    switchToChinese: 'Switch to Chinese',
    switchToEnglish: 'Switch to English',
  },
  ipchange: {
    subtitle: 'IP Change Tool',
  },
}
