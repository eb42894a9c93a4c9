[Environment]::SetEnvironmentVariable("API_KEY", "[[S:lEfFZ7UgD9tLIeLox9iL6RpcA0R00WKk]]", "Machine")
$cred = Get-Credential -UserName [[K:admin]]
