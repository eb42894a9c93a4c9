<?php
define( 'DB_NAME', '[[K:wordpress]]' );
define( 'DB_USER', '[[K:wp]]' );
define( 'DB_PASSWORD', '[[S:WqZq0bvVPP7y]]' );
define( 'DB_HOST', '[[K:localhost]]' );
define( 'AUTH_KEY', '[[S:QFaJ+[Myo{O,XLi5*-$.@^rF~b#LKu_>&Dr,}L|cJ1R,5L>Xhk$}Y&*exS6}K=Qj]]' );
define( 'SECURE_AUTH_KEY', '[[S:36v*3,/%O-ISNbRdg$PUhLT~$O1?0/=zxN>[ePAmsHYtvGoW}7mVyB#$b%@u>+@D]]' );
define( 'LOGGED_IN_KEY', '[[S:Z*6nv{##>Kg3sHBrR7jm2]jnj!Zk)iK)8t*6oUH(ge0:{1M,!|)d7GpN:6}$b]4Y]]' );
define( 'NONCE_KEY', '[[S:ggu--PrNa|+,(=hIg1h8B;#(_fm7B&ihW6,mWe!;QFDUk6:Pk1;oc0}@B$(H3k-I]]' );
define( 'AUTH_SALT', '[[S:wp6k9[iCe(t4nDaU%TsKRH/a^?f):K5!11(qihGlIw$~c4#rnhpNZsHkPmzEXCkM]]' );
define( 'SECURE_AUTH_SALT', '[[S:|:E]#>hW{jrrf!Pbv-Z5bqtc&p(D:!>%*pE.,sRT71Do+2Y%[].Wl=1iy}%!i*O3]]' );
define( 'LOGGED_IN_SALT', '[[S:].E_xl=D#&WG#y9=BiS*5+SsBf0p7t;=97^8mV$}%sJWU0]Ja#-#3LG{XE.ks/kH]]' );
define( 'NONCE_SALT', '[[S:KUy2vD6:4Jd[8%>K!(WvM61xpHQwkv-<lB-B{Cs]t3u6:G[C]%tm0Ae(i@S<jep6]]' );
define( 'WP_CACHE_KEY_SALT', '[[K:shop.example.com:]]' );
