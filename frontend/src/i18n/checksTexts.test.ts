import { describe } from 'vitest'
import { itShowsTexts } from '../test-support/samples'

// The texts of phase 2, the switch prompt and the viewer, byte for byte.
describe('checks, switch and viewer texts', () => {
  itShowsTexts([
    ['ipchange.dnsResolution', 'DNS Resolution', '域名解析'],
    ['ipchange.matched', 'Matched', '匹配'],
    ['ipchange.notMatched', 'Not Matched', '不匹配'],
    ['ipchange.expectedIP', 'Expected IP', '期望 IP'],
    ['ipchange.resolvedIP', 'Resolved IP', '解析 IP'],
    ['ipchange.notResolved', 'Not Resolved', '未解析'],
    ['ipchange.checking', 'Checking...', '检查中...'],
    ['ipchange.checkAllDomains', 'Check All Domains', '检查所有域名'],
    ['ipchange.timeSyncTitle', 'Server Time Sync', '服务器时间同步'],
    ['ipchange.checkTimeSync', '🕐 Check Time Sync', '🕐 检查时间一致性'],
    ['ipchange.checkingTimeSync', 'Checking...', '检查中...'],
    ['ipchange.timeSyncOk', '✓ Time in sync', '✓ 时间同步正常'],
    ['ipchange.timeSyncFail', '✗ Time out of sync', '✗ 时间不同步'],
    ['ipchange.timeSyncMaxDiff', 'Max diff', '最大时差'],
    ['ipchange.timeSyncSeconds', 's', '秒'],
    ['ipchange.timeSyncError', 'Failed to get time', '获取时间失败'],
    [
      'ipchange.firewallWarning',
      '⚠ Please ensure the firewall rules for the new public IP are consistent with the old environment',
      '⚠ 请确保新公网IP在防火墙中的开放要求要与旧的环境一致',
    ],
    ['ipchange.switchToNewIP', 'Switch to New IP', '切换到新 IP'],
    [
      'ipchange.switchIPWarning',
      'Configuration files updated, system will switch to new IP for subsequent operations',
      '配置文件已更新，系统将切换到新 IP 进行后续操作',
    ],
    ['ipchange.switchIPConfirm', 'Confirm Switch', '确认切换'],
    ['ipchange.testingConnection', 'Testing Connection...', '测试连接中...'],
    ['ipchange.switchIPSuccess', 'IP switched successfully! Subsequent operations will use the new IP', 'IP 切换成功！后续操作将使用新 IP'],
    ['ipchange.switchIPFailed', 'IP switch failed', 'IP 切换失败'],
    ['ipchange.viewConfigFiles', 'View Configuration Files', '查看配置文件'],
    ['ipchange.configFileViewer', 'Configuration File Viewer', '配置文件查看器'],
    ['ipchange.configFiles', 'Config Files', '配置文件'],
    ['ipchange.databaseTables', 'Database Tables', '数据库表'],
    ['ipchange.selectFile', 'Select File', '选择文件'],
    ['ipchange.selectFileToView', 'Please select a file to view', '请选择一个文件查看'],
    ['ipchange.selectTable', 'Select Database Table', '选择数据库表'],
    ['ipchange.selectTableToView', 'Please select a database table to view', '请选择一个数据库表查看'],
    ['ipchange.clusterConfig', 'Cluster Configuration', 'Cluster 配置'],
    ['ipchange.loading', 'Loading', '加载中'],
    ['ipchange.loadFailed', 'Load failed', '加载失败'],
    ['ipchange.queryFailed', 'Query failed', '查询失败'],
  ])
})
