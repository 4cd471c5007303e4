# Runs after the files are placed.
count=$(grep -c . /usr/local/share/greet/greetings.txt)
echo "greet-data: post-install hook: $count greetings installed"
echo "post_install: $count greetings in /usr/local/share/greet/greetings.txt" >> /var/lib/greet-data/hooks.log
