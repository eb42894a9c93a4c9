// The built-in probe catalog, compiled in. Every probe here was reviewed for what it reads and
// why it is safe to run; its review note says so. The document is checked at start.
#include "internal/agent/probes/catalog.h"

namespace halvarine::agent {

namespace {

// clang-format off
constexpr std::string_view kBuiltinCatalog = R"catalog({
 "schema": "kyv.probe-catalog.v1",
 "version": 2,
 "probes": [
  {
   "probe_id": "win.cmdlet_settings",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "{cmdlet} | Format-List *"
   ],
   "params": {
    "cmdlet": {
     "type": "enum",
     "values": [
      "Get-ADDefaultDomainPasswordPolicy",
      "Get-AdfsProperties",
      "Get-DhcpServerSetting",
      "Get-DhcpServerAuditLog",
      "Get-DhcpServerv4Scope",
      "Get-DhcpServerDnsCredential",
      "Get-DhcpServerv4ScopeStatistics",
      "Get-DhcpServerv4OptionValue",
      "Get-DhcpServerv4ExclusionRange",
      "Get-DhcpServerv4Failover",
      "Get-SmbServerConfiguration",
      "Get-SmbShare",
      "Get-SmbShare | Get-SmbShareAccess",
      "Get-VMHost",
      "Get-VM",
      "Get-VMSwitch",
      "Get-VM | Get-VMSecurity",
      "Get-VM | Get-VMProcessor",
      "Get-VM | Get-VMNetworkAdapter",
      "Get-VM | Get-VMNetworkAdapterVlan",
      "Get-VM | Where-Object Generation -eq 2 | Get-VMFirmware",
      "Get-Printer",
      "Get-PrinterDriver",
      "Get-PrinterPort",
      "Get-NpsRadiusClient",
      "Get-DnsServerGlobalQueryBlockList",
      "Get-DnsServerScavenging",
      "Get-DnsServerZone",
      "Get-DnsServerCache",
      "Get-DnsServerDiagnostics",
      "Get-DnsServerResponseRateLimiting",
      "Get-DnsServerRecursion",
      "Get-DnsServerForwarder",
      "Get-DnsServerZoneTransferPolicy",
      "Get-AdfsProperties | Select-Object @{n='LogLevel';e={$_.LogLevel -join ','}}",
      "Get-AdfsCertificate | Select-Object CertificateType, IsPrimary, Thumbprint, StoreLocation, StoreName, @{n='Subject';e={$_.Certificate.Subject}}, @{n='Issuer';e={$_.Certificate.Issuer}}, @{n='NotBefore';e={$_.Certificate.NotBefore.ToUniversalTime().ToString('s') + 'Z'}}, @{n='NotAfter';e={$_.Certificate.NotAfter.ToUniversalTime().ToString('s') + 'Z'}}",
      "Get-AdfsSslCertificate",
      "Get-AdfsRelyingPartyTrust | Select-Object Name, Enabled, SignatureAlgorithm, EncryptClaims, AccessControlPolicyName, @{n='Identifier';e={$_.Identifier -join ','}}, @{n='RulesSha256';e={[BitConverter]::ToString([Security.Cryptography.SHA256]::Create().ComputeHash([Text.Encoding]::UTF8.GetBytes([string]$_.IssuanceTransformRules + [string]$_.IssuanceAuthorizationRules + [string]$_.DelegationAuthorizationRules + [string]$_.AdditionalAuthenticationRules))).Replace('-','')}}",
      "Get-AdfsGlobalAuthenticationPolicy | Select-Object @{n='PrimaryExtranetAuthenticationProvider';e={$_.PrimaryExtranetAuthenticationProvider -join ','}}, @{n='PrimaryIntranetAuthenticationProvider';e={$_.PrimaryIntranetAuthenticationProvider -join ','}}, @{n='AdditionalAuthenticationProvider';e={$_.AdditionalAuthenticationProvider -join ','}}, DeviceAuthenticationEnabled, WindowsIntegratedFallbackEnabled",
      "Get-AdfsAuthenticationProvider | Select-Object Name, IsBuiltinProvider, AllowedForPrimaryExtranet, AllowedForPrimaryIntranet, AllowedForAdditionalAuthentication"
     ],
     "required": true
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 15000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Every value of cmdlet is a Get- cmdlet, or a fixed Select-Object over one, that only reads a role's settings; the value is an enum and goes in unquoted, so no item text reaches the command line."
  },
  {
   "probe_id": "win.ad_query",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "{cmdlet} -LDAPFilter {filter} -Properties ({props} -split ',')"
   ],
   "params": {
    "cmdlet": {
     "type": "enum",
     "values": [
      "Get-ADObject",
      "Get-ADUser"
     ],
     "required": true
    },
    "filter": {
     "type": "string",
     "pattern": "^\\(.*\\)$",
     "max_len": 512,
     "grammar": "ldap_filter",
     "required": true
    },
    "props": {
     "type": "string",
     "pattern": "^[A-Za-z0-9-]+(,[A-Za-z0-9-]+)*$",
     "max_len": 512
    }
   },
   "output": {
    "max_bytes": 1048576,
    "timeout_ms": 30000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "A directory search through the AD module's read cmdlets. The filter must parse as one LDAP filter and goes in as one single-quoted PowerShell string; the attribute list admits names only."
  },
  {
   "probe_id": "win.adfs_endpoint",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "Get-AdfsEndpoint -AddressPath {path} | Format-List *"
   ],
   "params": {
    "path": {
     "type": "string",
     "pattern": "^/adfs/[A-Za-z0-9/._-]+$",
     "max_len": 256,
     "required": true
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 15000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Reads one AD FS endpoint's settings; the address path is a quoted string of path characters only."
  },
  {
   "probe_id": "win.feature",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "Get-WindowsFeature -Name {name} | Format-List *"
   ],
   "params": {
    "name": {
     "type": "string",
     "pattern": "^[A-Za-z0-9*-]+$",
     "max_len": 128,
     "required": true
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 15000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Lists whether roles and features are installed; changes nothing. The name admits letters, digits, hyphens and the wildcard."
  },
  {
   "probe_id": "win.cim_instance",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "Get-CimInstance -Namespace {namespace} -ClassName {class} -Filter {filter} | Invoke-CimMethod -MethodName {method} | Format-List *"
   ],
   "params": {
    "namespace": {
     "type": "enum",
     "values": [
      "root/cimv2/TerminalServices"
     ]
    },
    "class": {
     "type": "enum",
     "values": [
      "Win32_UserAccount",
      "Win32_TerminalServiceSetting"
     ],
     "required": true
    },
    "filter": {
     "type": "string",
     "pattern": "^[A-Za-z]+ *(=|<>|LIKE) *'[^']{0,128}'( (AND|OR) [A-Za-z]+ *(=|<>|LIKE) *'[^']{0,128}')*$",
     "max_len": 512,
     "required": true
    },
    "method": {
     "type": "enum",
     "values": [
      "GetGracePeriodDays"
     ]
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 60000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Reads CIM instances of two fixed classes; the one method it may call, GetGracePeriodDays, only reports the licensing grace period. The WQL filter is a quoted string of simple comparisons."
  },
  {
   "probe_id": "win.file_version",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "(Get-Item -LiteralPath {path}).VersionInfo | Format-List *"
   ],
   "params": {
    "path": {
     "type": "path",
     "required": true
    }
   },
   "output": {
    "max_bytes": 65536,
    "timeout_ms": 10000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Reads the version resource of one file inside the publisher's roots; the path is taken literally, without wildcards."
  },
  {
   "probe_id": "win.wsman_item",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "Get-Item {path} | Format-List *"
   ],
   "params": {
    "path": {
     "type": "string",
     "pattern": "^WSMan:\\\\localhost\\\\[A-Za-z0-9\\\\]+$",
     "max_len": 256,
     "required": true
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 15000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Reads one WinRM setting of the local WSMan drive; the path is confined to WSMan:\\localhost."
  },
  {
   "probe_id": "win.wevtutil_gl",
   "platform": [
    "windows"
   ],
   "exe": "%SystemRoot%\\System32\\wevtutil.exe",
   "argv": [
    "gl",
    "{channel}"
   ],
   "params": {
    "channel": {
     "type": "string",
     "pattern": "^[A-Za-z0-9][A-Za-z0-9 /_.-]{0,254}$",
     "max_len": 255,
     "required": true
    }
   },
   "output": {
    "max_bytes": 65536,
    "timeout_ms": 10000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "wevtutil gl prints a channel's configuration (enabled, retention, size, access) and changes nothing; the channel is one argument."
  },
  {
   "probe_id": "bin.version",
   "platform": [
    "linux",
    "macos",
    "windows"
   ],
   "exe": "instance_process",
   "argv": [
    "{flag}"
   ],
   "params": {
    "flag": {
     "type": "enum",
     "values": [
      "-v",
      "-V",
      "--version"
     ]
    },
    "stream": {
     "type": "enum",
     "values": [
      "stdout",
      "stderr"
     ]
    },
    "version_string": {
     "type": "enum",
     "values": [
      "nginx",
      "openssh",
      "apache",
      "mysql",
      "postgresql"
     ]
    },
    "version_file": {
     "type": "enum",
     "values": [
      "libhttpd.dll"
     ]
    }
   },
   "output": {
    "max_bytes": 16384,
    "timeout_ms": 5000,
    "streams": [
     "stdout",
     "stderr"
    ],
    "format": "text"
   },
   "review": "Runs a running service's own program with a version flag only, after its signature is checked, under a reduced token; or reads a version string out of the program or a named file beside it without running anything.",
   "version_strings": {
    "nginx": "^nginx version: nginx/[0-9]+\\.[0-9]+\\.[0-9]+( .*)?$",
    "openssh": "^OpenSSH_[0-9]+\\.[0-9]+p[0-9]+( .*)?$",
    "apache": "^Apache/[0-9]+\\.[0-9]+\\.[0-9]+( .*)?$",
    "mysql": "^MySQL [0-9]+\\.[0-9]+\\.[0-9]+$",
    "postgresql": "^postgres \\(PostgreSQL\\) [0-9]+\\.[0-9]+( .*)?$"
   }
  },
  {
   "probe_id": "bin.mysqld_defaults",
   "platform": [
    "linux",
    "macos",
    "windows"
   ],
   "exe": "instance_process",
   "argv": [
    "--no-defaults",
    "--verbose",
    "--help"
   ],
   "params": {},
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 10000,
    "streams": [
     "stdout"
    ],
    "format": "mysqld_variables"
   },
   "review": "mysqld --no-defaults --verbose --help prints the compiled-in defaults of its variables and exits without starting a server or reading an option file."
  },
  {
   "probe_id": "bin.tomcat_server_info",
   "platform": [
    "linux",
    "macos",
    "windows"
   ],
   "exe": "tomcat_server_info",
   "argv": [],
   "params": {
    "path": {
     "type": "path",
     "required": true
    }
   },
   "output": {
    "max_bytes": 16384,
    "timeout_ms": 5000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue_eq"
   },
   "review": "Reads ServerInfo.properties out of Tomcat's catalina.jar inside the publisher's roots; nothing is run."
  },
  {
   "probe_id": "linux.redis_info",
   "platform": [
    "linux"
   ],
   "exe": "redis_info",
   "argv": [],
   "params": {
    "port": {
     "type": "string",
     "pattern": "^([0-9]{1,5}|\\{[a-z][a-z0-9_]*\\.port\\})$",
     "max_len": 32
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 5000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Sends INFO to a Redis server on 127.0.0.1 and reads its answer."
  },
  {
   "probe_id": "linux.firewall_ruleset",
   "platform": [
    "linux"
   ],
   "exe": "linux_firewall",
   "argv": [],
   "params": {},
   "output": {
    "max_bytes": 1048576,
    "timeout_ms": 15000,
    "streams": [
     "stdout"
    ],
    "format": "text"
   },
   "review": "Lists the loaded nftables or iptables rules through their save and list tools; changes nothing."
  },
  {
   "probe_id": "linux.cri_containers",
   "platform": [
    "linux"
   ],
   "exe": "linux_cri",
   "argv": [],
   "params": {},
   "output": {
    "max_bytes": 1048576,
    "timeout_ms": 30000,
    "streams": [
     "stdout"
    ],
    "format": "text"
   },
   "review": "Lists the containers of the local container runtime through crictl's read commands."
  },
  {
   "probe_id": "linux.apt_upgradable",
   "platform": [
    "linux"
   ],
   "exe": "/usr/bin/apt",
   "argv": [
    "list",
    "--upgradable"
   ],
   "params": {},
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 15000,
    "streams": [
     "stdout"
    ],
    "format": "text"
   },
   "review": "apt list --upgradable reads the package lists already on disk; it neither refreshes them nor installs anything."
  },
  {
   "probe_id": "linux.dnf_check_update",
   "platform": [
    "linux"
   ],
   "exe": "/usr/bin/dnf",
   "argv": [
    "-q",
    "check-update"
   ],
   "params": {},
   "output": {
    "max_bytes": 1048576,
    "timeout_ms": 120000,
    "streams": [
     "stdout"
    ],
    "format": "text",
    "ok_exit": [
     0,
     100
    ]
   },
   "review": "dnf check-update lists available updates and installs nothing; exit code 100 means updates are listed."
  },
  {
   "probe_id": "linux.dpkg_verify",
   "platform": [
    "linux"
   ],
   "exe": "/usr/bin/dpkg",
   "argv": [
    "-V",
    "{package}"
   ],
   "params": {
    "package": {
     "type": "string",
     "pattern": "^[a-z0-9][a-z0-9+.-]{0,127}$",
     "max_len": 128,
     "required": true
    }
   },
   "output": {
    "max_bytes": 1048576,
    "timeout_ms": 60000,
    "streams": [
     "stdout"
    ],
    "format": "text",
    "ok_exit": [
     0,
     1
    ]
   },
   "review": "dpkg -V compares one package's files with their recorded digests; exit code 1 reports differences."
  },
  {
   "probe_id": "linux.rpm_verify",
   "platform": [
    "linux"
   ],
   "exe": "/usr/bin/rpm",
   "argv": [
    "-V",
    "{package}"
   ],
   "params": {
    "package": {
     "type": "string",
     "pattern": "^[a-z0-9][a-z0-9+.-]{0,127}$",
     "max_len": 128,
     "required": true
    }
   },
   "output": {
    "max_bytes": 1048576,
    "timeout_ms": 60000,
    "streams": [
     "stdout"
    ],
    "format": "text",
    "ok_exit": [
     0,
     1
    ]
   },
   "review": "rpm -V compares one package's files with the package database; exit code 1 reports differences."
  },
  {
   "probe_id": "linux.timedatectl",
   "platform": [
    "linux"
   ],
   "exe": "/usr/bin/timedatectl",
   "argv": [
    "show"
   ],
   "params": {},
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 10000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue_eq"
   },
   "review": "timedatectl show prints the clock and synchronisation settings as name=value lines."
  },
  {
   "probe_id": "win.w32tm_status",
   "platform": [
    "windows"
   ],
   "exe": "%SystemRoot%\\System32\\w32tm.exe",
   "argv": [
    "/query",
    "/status"
   ],
   "params": {},
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 10000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "w32tm /query /status reports the time service's source and synchronisation state; it changes nothing."
  },
  {
   "probe_id": "win.local_group_members",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "$g = {group}; if ($g -like 'S-1-*') { try { $g = (New-Object Security.Principal.SecurityIdentifier($g)).Translate([Security.Principal.NTAccount]).Value.Split('\\')[-1] } catch {} }; $dom = ''; try { $u = Get-CimInstance -ClassName Win32_UserAccount -Filter 'LocalAccount=True' | Select-Object -First 1; if ($u) { $dom = $u.SID.Substring(0, $u.SID.LastIndexOf('-')) } } catch {}; $grp = [ADSI]('WinNT://' + $env:COMPUTERNAME + '/' + $g + ',group'); @($grp.psbase.Invoke('Members')) | ForEach-Object { $m = $_; $sid = ''; $name = ''; $cls = ''; $err = ''; try { $cls = $m.GetType().InvokeMember('Class', 'GetProperty', $null, $m, $null) } catch {}; try { $sid = (New-Object Security.Principal.SecurityIdentifier($m.GetType().InvokeMember('objectSid', 'GetProperty', $null, $m, $null), 0)).Value } catch { $err = 'sid not read: ' + $_.Exception.Message }; if ($sid) { try { $name = (New-Object Security.Principal.SecurityIdentifier($sid)).Translate([Security.Principal.NTAccount]).Value } catch { $name = $sid; $err = 'name not resolved: ' + $_.Exception.Message } } else { try { $name = $m.GetType().InvokeMember('Name', 'GetProperty', $null, $m, $null) } catch {} }; $src = 'Unknown'; if ($sid -like 'S-1-5-32-*' -or ($dom -and $sid -like ($dom + '-*'))) { $src = 'Local' } elseif ($sid -like 'S-1-5-21-*') { $src = 'ActiveDirectory' }; [pscustomobject]@{ Name = $name; SID = $sid; ObjectClass = $cls; PrincipalSource = $src; error = $err } } | Format-List Name, SID, ObjectClass, PrincipalSource, error"
   ],
   "params": {
    "group": {
     "type": "string",
     "pattern": "^[A-Za-z][A-Za-z0-9 _.-]{0,63}$",
     "max_len": 64,
     "required": true
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 30000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Lists the members of one local group through the WinNT provider and resolves their SIDs; the group name or SID goes in as one quoted string."
  },
  {
   "probe_id": "win.pending_updates",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "(New-Object -ComObject Microsoft.Update.Session).CreateUpdateSearcher().Search('IsInstalled=0 and IsHidden=0').Updates | Select-Object Title,@{n='KBArticleIDs';e={($_.KBArticleIDs | ForEach-Object { $_ }) -join ','}},MsrcSeverity | Format-List"
   ],
   "params": {},
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 120000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Searches the update agent's catalog for updates that are not installed; it downloads and installs nothing."
  },
  {
   "probe_id": "mac.softwareupdate",
   "platform": [
    "macos"
   ],
   "exe": "/usr/sbin/softwareupdate",
   "argv": [
    "--list",
    "--no-scan"
   ],
   "params": {},
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 60000,
    "streams": [
     "stdout",
     "stderr"
    ],
    "format": "text"
   },
   "review": "softwareupdate --list --no-scan reports the updates already known without a new scan."
  },
  {
   "probe_id": "mac.codesign_verify",
   "platform": [
    "macos"
   ],
   "exe": "/usr/bin/codesign",
   "argv": [
    "--verify",
    "--strict",
    "--deep",
    "{path}"
   ],
   "params": {
    "path": {
     "type": "path",
     "required": true
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 60000,
    "streams": [
     "stdout",
     "stderr"
    ],
    "format": "text",
    "ok_exit": [
     0,
     1,
     3
    ]
   },
   "review": "codesign --verify checks one bundle's signature inside the publisher's roots and changes nothing."
  },
  {
   "probe_id": "mac.systemsetup_time",
   "platform": [
    "macos"
   ],
   "exe": "/usr/sbin/systemsetup",
   "argv": [
    "-getusingnetworktime",
    "-getnetworktimeserver"
   ],
   "params": {},
   "output": {
    "max_bytes": 65536,
    "timeout_ms": 10000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "systemsetup's get options report the network time settings only."
  },
  {
   "probe_id": "win.sharepoint_settings",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "Add-PSSnapin Microsoft.SharePoint.PowerShell -ErrorAction Stop; {query} | Format-List *"
   ],
   "params": {
    "query": {
     "type": "enum",
     "values": [
      "Get-SPFarm | Select-Object BuildVersion, Status",
      "Get-SPWebApplication -IncludeCentralAdministration | Select-Object Url, IsAdministrationWebApplication, UseClaimsAuthentication, AMSIBodyScanMode, @{n='AmsiFeature';e={[bool]$_.Features[[guid]'4cf046f3-38c7-495f-a7da-a1292d32e8e9']}}, @{n='AnonymousZones';e={@($_.IisSettings.Values | Where-Object { $_.AllowAnonymous }).Count}}",
      "Get-SPDiagnosticConfig | Select-Object LogLocation, DaysToKeepLogs, LogMaxDiskSpaceUsageEnabled, LogDiskSpaceUsageGB"
     ],
     "required": true
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 120000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Loads the SharePoint snap-in and runs one of three fixed Get-SP reads of farm, web application and logging settings."
  },
  {
   "probe_id": "win.exchange_cmdlet",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "Add-PSSnapin Microsoft.Exchange.Management.PowerShell.SnapIn -ErrorAction Stop; {cmdlet} | Format-List *"
   ],
   "params": {
    "cmdlet": {
     "type": "enum",
     "values": [
      "Get-OrganizationConfig | Select-Object Name,MitigationsEnabled,EnableDownloadDomains,OAuth2ClientProfileEnabled",
      "Get-ExchangeServer -Identity $env:COMPUTERNAME | Select-Object Name,Edition,AdminDisplayVersion,ServerRole,IsEdgeServer,MitigationsEnabled,MitigationsBlocked,MitigationsApplied",
      "Get-SettingOverride | Select-Object Name,ComponentName,SectionName,Parameters,Server",
      "Get-AdminAuditLogConfig | Select-Object AdminAuditLogEnabled,LogLevel,AdminAuditLogAgeLimit,AdminAuditLogCmdlets",
      "Get-OutlookAnywhere -Server $env:COMPUTERNAME | Select-Object Server,SSLOffloading,ExternalClientsRequireSsl,InternalClientsRequireSsl,ExtendedProtectionTokenChecking"
     ],
     "required": true
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 120000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Loads the Exchange snap-in and runs one of five fixed Get- reads of organisation, server and audit settings."
  },
  {
   "probe_id": "win.scheduled_tasks",
   "platform": [
    "windows"
   ],
   "exe": "powershell",
   "argv": [
    "-NoProfile",
    "-NonInteractive",
    "-Command",
    "Get-ScheduledTask | ForEach-Object { $t = $_; $tr = @($t.Triggers | Where-Object { $_ }); [pscustomobject]@{ TaskPath = $t.TaskPath; TaskName = $t.TaskName; State = [string]$t.State; Enabled = $t.Settings.Enabled; Hidden = $t.Settings.Hidden; UserId = $t.Principal.UserId; GroupId = $t.Principal.GroupId; LogonType = [string]$t.Principal.LogonType; RunLevel = [string]$t.Principal.RunLevel; Triggers = (($tr | ForEach-Object { ($_.CimClass.CimClassName -replace '^MSFT_Task', '') -replace 'Trigger$', '' }) -join ','); TriggerDetail = (($tr | ForEach-Object { (@($_.StartBoundary, $_.Repetition.Interval, $_.DaysInterval, $_.Delay) | Where-Object { $_ } | ForEach-Object { [string]$_ }) -join ' ' }) -join ' ; '); Actions = ((@($t.Actions) | ForEach-Object { ([string]$_.Execute + ' ' + [string]$_.Arguments).Trim() }) -join ' ; ') } } | Format-List *"
   ],
   "params": {},
   "output": {
    "max_bytes": 1048576,
    "timeout_ms": 60000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "Lists every scheduled task with its principal, triggers and actions through Get-ScheduledTask; runs and changes no task."
  },
  {
   "probe_id": "linux.systemd_timers",
   "platform": [
    "linux"
   ],
   "exe": "/usr/bin/systemctl",
   "argv": [
    "list-timers",
    "--all",
    "--no-pager",
    "--no-legend"
   ],
   "params": {},
   "output": {
    "max_bytes": 1048576,
    "timeout_ms": 15000,
    "streams": [
     "stdout"
    ],
    "format": "text"
   },
   "review": "systemctl list-timers only lists the timer units and their next and last runs."
  },
  {
   "probe_id": "linux.systemd_unit",
   "platform": [
    "linux"
   ],
   "exe": "/usr/bin/systemctl",
   "argv": [
    "show",
    "{unit}",
    "--no-pager",
    "-p",
    "Id,LoadState,ActiveState,SubState,UnitFileState,FragmentPath,DropInPaths,User,Group,DynamicUser,Type,Restart,ExecStartPre,ExecStart,ExecStartPost,ExecReload,WorkingDirectory,RootDirectory,Environment,EnvironmentFiles,NoNewPrivileges,ProtectSystem,ProtectHome,PrivateTmp,CapabilityBoundingSet,AmbientCapabilities,ReadWritePaths,TriggeredBy,Triggers,OnCalendar,TimersCalendar,TimersMonotonic"
   ],
   "params": {
    "unit": {
     "type": "string",
     "pattern": "^[A-Za-z0-9_][A-Za-z0-9@:_.\\\\-]{0,200}\\.(service|timer|socket|path|mount)$",
     "max_len": 210,
     "required": true
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 15000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue_eq"
   },
   "review": "systemctl show prints a fixed list of one unit's properties; the unit name is one argument of unit-name characters."
  },
  {
   "probe_id": "linux.db_query_postgresql",
   "platform": [
    "linux"
   ],
   "exe": "db_query",
   "argv": [],
   "params": {
    "query": {
     "type": "string",
     "max_len": 4000
    },
    "port": {
     "type": "string",
     "pattern": "^([0-9]{1,5}|\\{[a-z][a-z0-9_]*\\.port\\})?$",
     "max_len": 32
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 5000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "A read-only question to a local PostgreSQL server through psql, checked by the SQL checker first."
  },
  {
   "probe_id": "linux.db_query_mysql",
   "platform": [
    "linux"
   ],
   "exe": "db_query",
   "argv": [],
   "params": {
    "query": {
     "type": "string",
     "max_len": 4000
    },
    "port": {
     "type": "string",
     "pattern": "^([0-9]{1,5}|\\{[a-z][a-z0-9_]*\\.port\\})?$",
     "max_len": 32
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 5000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "A read-only question to a local MySQL or MariaDB server through its client, checked by the SQL checker first."
  },
  {
   "probe_id": "linux.db_query_redis",
   "platform": [
    "linux"
   ],
   "exe": "db_query",
   "argv": [],
   "params": {
    "query": {
     "type": "string",
     "max_len": 4000
    },
    "port": {
     "type": "string",
     "pattern": "^([0-9]{1,5}|\\{[a-z][a-z0-9_]*\\.port\\})?$",
     "max_len": 32
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 5000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "A read-only command to a local Redis server on 127.0.0.1."
  },
  {
   "probe_id": "win.mssql_query",
   "platform": [
    "windows"
   ],
   "exe": "db_query",
   "argv": [],
   "params": {
    "query": {
     "type": "string",
     "max_len": 4000
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 5000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "A read-only question to the local SQL Server through PowerShell, checked by the SQL checker first."
  },
  {
   "probe_id": "win.pg_query",
   "platform": [
    "windows"
   ],
   "exe": "db_query",
   "argv": [],
   "params": {
    "query": {
     "type": "string",
     "max_len": 4000
    },
    "port": {
     "type": "string",
     "pattern": "^([0-9]{1,5}|\\{[a-z][a-z0-9_]*\\.port\\})?$",
     "max_len": 32
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 5000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "A read-only question to a local PostgreSQL server through psql, checked by the SQL checker first."
  },
  {
   "probe_id": "win.mysql_query",
   "platform": [
    "windows"
   ],
   "exe": "db_query",
   "argv": [],
   "params": {
    "query": {
     "type": "string",
     "max_len": 4000
    },
    "port": {
     "type": "string",
     "pattern": "^([0-9]{1,5}|\\{[a-z][a-z0-9_]*\\.port\\})?$",
     "max_len": 32
    }
   },
   "output": {
    "max_bytes": 262144,
    "timeout_ms": 5000,
    "streams": [
     "stdout"
    ],
    "format": "keyvalue"
   },
   "review": "A read-only question to a local MySQL or MariaDB server through its client, checked by the SQL checker first."
  }
 ]
})catalog";
// clang-format on

}  // namespace

// Returns a view of the literal without copying or parsing it; the text has static storage, so the
// view and slices of it stay valid for the whole run. The raw string's catalog delimiter matters,
// because the JSON itself holds a parenthesis followed by a quote, as at the end of win.ad_query's
// -split argument, which would end a plain raw string early. Backslashes also reach the JSON
// parser as written: a doubled one before a dot in a pattern becomes a single one after parsing,
// so the expression matches a literal dot. An edit must keep JSON escaping, not add C++ escaping.
std::string_view builtinProbeCatalog() { return kBuiltinCatalog; }

}  // namespace halvarine::agent
