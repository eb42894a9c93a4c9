module.exports = {
  db: {
    password: [[K:process.env.DB_PASSWORD]] || '[[S:YvKrO2s8nm3k]]',
    user: process.env.DB_USER || '[[K:api]]',
  },
  credentials: {
    apiKey: '[[S:5GiSqxygctI9ad6EvXSiEvvd6o5c5pAz]]',
  },
  secret: [[K:process.env.SESSION_SECRET]],
  token: os.environ.get('API_TOKEN', '[[S:YvSJHmEYuo3k]]'),
};
